/*
 * Builds one slider row per device from the constructor's map and gathers the positions into a
 * volume map when the user confirms. Rows are created once, during construction, so later changes
 * to the device map do not appear. Slider moves update only the percentage label beside them;
 * volumes stays as passed in until _save() runs.
 */
#include "ui/volume_dialog.h"

#include "ui/message_box.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

QString first_code_points(const QString& text, int count)
{
    // Counting is done in UCS-4 because QString::size() counts UTF-16 units: 21 emoji outside the
    // BMP are 42 units but 21 entries here, so a count of 20 keeps 20 whole emoji.
    const QVector<uint> ucs4 = text.toUcs4();
    if (ucs4.size() <= count)
        return text;
    return QString::fromUcs4(ucs4.constData(), count);
}

VolumeDialog::VolumeDialog(const OrderedMap<int, AudioDeviceInfo>& devices_info,
    const QMap<int, int>& current_volumes, QWidget* parent)
    : QDialog(parent)
    , devices_info(devices_info)
    , volumes(current_volumes)
{
    setWindowTitle(QCoreApplication::translate("VolumeDialog", "音量设置"));
    setMinimumWidth(380);
    _init_ui();
}

void VolumeDialog::_init_ui()
{
    auto* column = new QVBoxLayout(this);

    auto* info = new QLabel(tr("调节各输入源的录音音量："));
    info->setStyleSheet(QStringLiteral("font-size: 13px; color: #4a5568;"));
    column->addWidget(info);

    for (const auto& entry : devices_info) {
        const int idx = entry.first;
        const QString name = entry.second.name.isEmpty() ? tr("未知设备")
                                                         : first_code_points(entry.second.name, 20);
        auto* row = new QHBoxLayout;

        auto* name_label = new QLabel(name);
        // Keeps a device name containing markup from being rendered as rich text.
        name_label->setTextFormat(Qt::PlainText);
        name_label->setObjectName(QStringLiteral("volumeName_%1").arg(idx));
        name_label->setMinimumWidth(140);
        row->addWidget(name_label);

        auto* slider = new QSlider(Qt::Horizontal);
        slider->setObjectName(QStringLiteral("volumeSlider_%1").arg(idx));
        slider->setRange(0, 100);
        // A device with no stored volume starts at 100. The range is set first, so a stored 130 is
        // clamped to 100.
        slider->setValue(volumes.value(idx, 100));
        slider->setAccessibleName(tr("%1 音量").arg(name));
        row->addWidget(slider, 1);

        // Read back from the slider so the label shows the clamped value; valueChanged is
        // connected afterwards and covers only later moves.
        auto* value_label = new QLabel(QStringLiteral("%1%").arg(slider->value()));
        value_label->setObjectName(QStringLiteral("volumeValue_%1").arg(idx));
        value_label->setMinimumWidth(35);
        row->addWidget(value_label);
        connect(slider, &QSlider::valueChanged, value_label,
            [value_label](int v) { value_label->setText(QStringLiteral("%1%").arg(v)); });

        sliders.insert(idx, slider);
        column->addLayout(row);
    }

    QDialogButtonBox* buttons = make_yes_no_buttons();
    connect(buttons, &QDialogButtonBox::accepted, this, &VolumeDialog::_save);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    column->addWidget(buttons);
}

void VolumeDialog::_save()
{
    // Overwrites the entries of devices that have a row; volumes stored for other indexes are
    // kept.
    for (const auto& entry : sliders)
        volumes.insert(entry.first, entry.second->value());
    accept();
}

QMap<int, int> VolumeDialog::get_volumes() const { return volumes; }
