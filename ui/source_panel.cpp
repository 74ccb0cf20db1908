#include "app/main_window.h"

#include "ui/volume_dialog.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVariant>

namespace {

const int NAME_CHARS = 20;

// The panel's own labelling rule; the engine decides how to open a device by a different test.
bool is_system_sound(const QString& name, const QString& hostapi_name)
{
    const QString lower = name.toLower();
    return (lower.contains(QLatin1String("loopback"))
               && hostapi_name.toLower().contains(QLatin1String("wasapi")))
        || name.contains(QStringLiteral("立体声混音"))
        || lower.contains(QLatin1String("stereo mix"))
        || lower.contains(QLatin1String("what u hear"))
        || lower.contains(QLatin1String("what you hear"));
}

QString source_label(const QString& name, const QString& hostapi_name)
{
    if (is_system_sound(name, hostapi_name)) {
        QString clean = name;
        // Only these two spellings are removed; "(LOOPBACK)" stays in the label.
        clean.remove(QStringLiteral("(loopback)"));
        clean.remove(QStringLiteral("(Loopback)"));
        clean = first_code_points(clean.trimmed(), NAME_CHARS);
        return QStringLiteral("🔊 %1 [系统声音]").arg(clean);
    }
    const QString short_name = first_code_points(name, NAME_CHARS);
    if (hostapi_name.toLower().contains(QLatin1String("wasapi")))
        return QStringLiteral("🎤 %1 [WASAPI]").arg(short_name);
    return QStringLiteral("🎤 %1 [%2]").arg(short_name, hostapi_name);
}

} // namespace

void MainWindow::_refresh_devices()
{
    // Deleted at once rather than later, so that no old box or label lingers as a child of the
    // panel until the event loop runs. The selection maps are left alone.
    for (QCheckBox* box : qAsConst(device_checks)) {
        _dev_grid->removeWidget(box);
        delete box;
    }
    device_checks.clear();
    if (_dev_message_label) {
        _dev_grid->removeWidget(_dev_message_label);
        delete _dev_message_label;
        _dev_message_label = nullptr;
    }

    QWidget* panel = _dev_grid->parentWidget();
    auto show_message = [&](const QString& text) {
        _dev_message_label = new QLabel(text, panel);
        _dev_message_label->setStyleSheet(QStringLiteral("color: #e53e3e;"));
        _dev_grid->addWidget(_dev_message_label, 0, 0);
    };

    AudioBackend& backend = audio_backend();
    QString error;
    const int count = backend.device_count(&error);
    if (count < 0) {
        show_message(QStringLiteral("获取设备列表失败: %1").arg(error));
        return;
    }

    int row = 0;
    int col = 0;
    for (int i = 0; i < count; ++i) {
        const std::optional<AudioDeviceInfo> info = backend.device_info(i);
        if (!info || info->maxInputChannels <= 0)
            continue;
        const QString name = info->name.isEmpty() ? QStringLiteral("设备 %1").arg(i) : info->name;
        const QString hostapi_name = backend.host_api_name(info->hostApi).value_or(QString());

        auto* box = new QCheckBox(source_label(name, hostapi_name), panel);
        box->setProperty("dev_index", i);
        connect(box, &QCheckBox::stateChanged, this, &MainWindow::_on_device_toggled);
        // Ticked after connecting, so the tick handler re-reads the device's info into the
        // selection, in the same place and with the same volume.
        if (selected_devices.contains(i))
            box->setChecked(true);

        device_checks.insert(i, box);
        _dev_grid->addWidget(box, row, col);
        if (++col == 2) {
            col = 0;
            ++row;
        }
    }

    if (device_checks.isEmpty())
        show_message(QStringLiteral("未检测到输入设备"));
}

void MainWindow::_on_device_toggled(int state)
{
    auto* box = qobject_cast<QCheckBox*>(sender());
    if (!box)
        return;
    const int idx = box->property("dev_index").toInt();

    if (state == Qt::Checked) {
        const std::optional<AudioDeviceInfo> info = audio_backend().device_info(idx);
        if (!info) {
            // Every selected device needs an info record. A device already selected keeps its
            // old one and its tick; a new one is not taken and its box is unticked again.
            if (!selected_devices.contains(idx)) {
                const QSignalBlocker blocker(box);
                box->setChecked(false);
            }
            return;
        }
        selected_devices.insert(idx, *info);
        if (!device_volumes.contains(idx))
            device_volumes.insert(idx, 100);
    } else {
        // The volume stays, so a device ticked again gets it back.
        selected_devices.remove(idx);
    }
}

void MainWindow::_show_volume()
{
    if (selected_devices.isEmpty()) {
        QMessageBox box(this);
        box.setWindowTitle(QStringLiteral("提示"));
        box.setText(QStringLiteral("请先选择至少一个输入设备"));
        box.setIcon(QMessageBox::Information);
        QPushButton* ok = box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
        ok->setStyleSheet(QStringLiteral("color: black;"));
        box.exec();
        return;
    }

    VolumeDialog dialog(selected_devices, device_volumes, this);
    if (dialog.exec() == QDialog::Accepted)
        device_volumes = dialog.get_volumes();
}
