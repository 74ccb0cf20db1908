#include "ui/settings_dialog.h"

#include "core/app_constants.h"
#include "core/file_io.h"
#include "core/output_formats.h"
#include "ui/global_shortcuts.h"
#include "ui/message_box.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <initializer_list>

namespace {

// `name` is what a screen reader calls the box; the suffix only names its unit.
QSpinBox* make_spin(int maximum, const QString& suffix, const QString& name, QWidget* parent)
{
    auto* spin = new QSpinBox(parent);
    spin->setRange(0, maximum);
    spin->setSuffix(suffix);
    spin->setValue(0);
    spin->setAccessibleName(name);
    return spin;
}

QHBoxLayout* row_of(std::initializer_list<QWidget*> widgets)
{
    auto* row = new QHBoxLayout;
    for (QWidget* w : widgets)
        row->addWidget(w);
    return row;
}

// "HH:MM" split at the colon; a part that is not a number reads as 0.
std::pair<int, int> split_stop_time(const QString& stop_time)
{
    const QStringList parts = stop_time.split(QLatin1Char(':'));
    const int hour = parts.value(0).trimmed().toInt();
    const int minute = parts.value(1).trimmed().toInt();
    return { hour, minute };
}

// A shortcut's box. Tab and Shift+Tab go on through the dialog, as everywhere in it, instead of
// being taken as the shortcut (Qt's own box keeps them); with Ctrl or Alt they are keys.
class ShortcutEdit : public QKeySequenceEdit {
public:
    using QKeySequenceEdit::QKeySequenceEdit;

protected:
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            const bool plain = (key->modifiers() & ~Qt::ShiftModifier) == Qt::NoModifier;
            if (plain && (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab)) {
                focusNextPrevChild(
                    key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier));
                return true;
            }
        }
        return QKeySequenceEdit::event(event);
    }
};

// A shortcut is one chord: what follows the first is dropped once the edit is done.
QKeySequenceEdit* make_shortcut_edit(const QString& text, const QString& name, QWidget* parent)
{
    auto* edit = new ShortcutEdit(shortcut_keys(text), parent);
    edit->setAccessibleName(name);
    QObject::connect(edit, &QKeySequenceEdit::editingFinished, edit, [edit] {
        const QKeySequence first = shortcut_keys(shortcut_text(edit->keySequence()));
        if (first != edit->keySequence())
            edit->setKeySequence(first);
    });
    return edit;
}

} // namespace

void apply_bit_rate_rule(QComboBox* bit_rate, const QString& format_text)
{
    const int index = format_index_for_text(format_text);
    if (index >= 0 && !output_formats()[index].takes_bit_rate) {
        bit_rate->setEnabled(false);
        bit_rate->setToolTip(
            QCoreApplication::translate("SettingsDialog", "%1为无损格式，无需设置比特率")
                .arg(output_formats()[index].key.toUpper()));
    } else {
        bit_rate->setEnabled(true);
        bit_rate->setToolTip(QString());
    }
}

SettingsDialog::SettingsDialog(const RecordingSettings& current_settings, QWidget* parent)
    : QDialog(parent)
    , settings(current_settings)
{
    setWindowTitle(QCoreApplication::translate("SettingsDialog", "录音设置"));
    setMinimumWidth(400);
    _init_ui();
}

void SettingsDialog::_init_ui()
{
    auto* layout = new QVBoxLayout(this);

    // Stop mode. All five spin boxes stay editable; only the checked radio button decides which
    // of them are saved.
    auto* stop_group = new QGroupBox(tr("自动停止设置"), this);
    auto* stop_layout = new QVBoxLayout(stop_group);
    radio_manual = new QRadioButton(tr("手动停止录音"), stop_group);
    radio_duration = new QRadioButton(tr("录制固定时长后自动停止"), stop_group);
    radio_scheduled = new QRadioButton(tr("到指定时间自动停止"), stop_group);
    auto* mode_group = new QButtonGroup(this);
    mode_group->setExclusive(true);
    mode_group->addButton(radio_manual);
    mode_group->addButton(radio_duration);
    mode_group->addButton(radio_scheduled);

    spin_hours = make_spin(99, tr(" 小时"), tr("录制时长 小时"), stop_group);
    spin_minutes = make_spin(59, tr(" 分钟"), tr("录制时长 分钟"), stop_group);
    spin_seconds = make_spin(59, tr(" 秒"), tr("录制时长 秒"), stop_group);
    QHBoxLayout* duration_row = row_of({ spin_hours, spin_minutes, spin_seconds });

    spin_stop_hour = make_spin(23, tr(" 时"), tr("停止时间 时"), stop_group);
    spin_stop_minute = make_spin(59, tr(" 分"), tr("停止时间 分"), stop_group);
    QHBoxLayout* time_row = row_of({ spin_stop_hour, spin_stop_minute });

    stop_layout->addWidget(radio_manual);
    stop_layout->addWidget(radio_duration);
    stop_layout->addLayout(duration_row);
    stop_layout->addWidget(radio_scheduled);
    stop_layout->addLayout(time_row);
    layout->addWidget(stop_group);

    // Under the stop mode: each source's own file beside the recording's.
    check_separate_tracks = new QCheckBox(tr("同时保存每个音源的单独文件"), this);
    check_separate_tracks->setChecked(settings.separate_tracks);
    layout->addWidget(check_separate_tracks);
    // What a microphone's track is cleaned of, in the mix and in its own file.
    check_echo_cancel = new QCheckBox(tr("消除扬声器回声"), this);
    check_echo_cancel->setChecked(settings.echo_cancel);
    layout->addWidget(check_echo_cancel);
    check_noise_suppress = new QCheckBox(tr("麦克风降噪"), this);
    check_noise_suppress->setChecked(settings.noise_suppress);
    layout->addWidget(check_noise_suppress);

    // Output parameters.
    auto* output_group = new QGroupBox(tr("输出设置"), this);
    auto* form = new QFormLayout(output_group);
    combo_format = new QComboBox(output_group);
    for (const OutputFormat& f : output_formats())
        combo_format->addItem(f.display_text);
    combo_sample_rate = new QComboBox(output_group);
    for (int sr : SAMPLE_RATES)
        combo_sample_rate->addItem(QStringLiteral("%1 Hz").arg(sr));
    combo_bitrate = new QComboBox(output_group);
    for (int br : BIT_RATES_MP3)
        combo_bitrate->addItem(QStringLiteral("%1 kbps").arg(br));
    combo_channels = new QComboBox(output_group);
    combo_channels->addItem(tr("单声道 (Mono)"));
    combo_channels->addItem(tr("立体声 (Stereo)"));
    form->addRow(tr("保存格式:"), combo_format);
    form->addRow(tr("采样率:"), combo_sample_rate);
    form->addRow(tr("比特率:"), combo_bitrate);
    form->addRow(tr("声道:"), combo_channels);
    layout->addWidget(output_group);

    // Save folder.
    auto* path_group = new QGroupBox(tr("保存路径"), this);
    auto* path_column = new QVBoxLayout(path_group);
    auto* path_row = new QHBoxLayout;
    lbl_path = new QLabel(settings.save_path, path_group);
    // A folder name is shown as it is, never read as markup.
    lbl_path->setTextFormat(Qt::PlainText);
    lbl_path->setWordWrap(true);
    btn_browse = new QPushButton(tr("浏览..."), path_group);
    btn_browse->setStyleSheet(QStringLiteral("background-color: #3182ce; padding: 5px 12px;"));
    path_row->addWidget(lbl_path, 1);
    path_row->addWidget(btn_browse);
    path_column->addLayout(path_row);
    lbl_shared_folder = new QLabel(
        tr("⚠ 其他用户可以改动此文件夹中的文件，录音将先在私有临时文件夹中制作，完成后再放入"),
        path_group);
    lbl_shared_folder->setStyleSheet(QStringLiteral("color: #dd6b20;"));
    lbl_shared_folder->setWordWrap(true);
    path_column->addWidget(lbl_shared_folder);
    _show_folder_warning();
    layout->addWidget(path_group);

    // The tray and the keys that work while another program has the focus.
    check_minimize_to_tray = new QCheckBox(tr("关闭窗口时最小化到托盘"), this);
    check_minimize_to_tray->setChecked(settings.minimize_to_tray);
    layout->addWidget(check_minimize_to_tray);
    auto* keys_group = new QGroupBox(tr("全局快捷键"), this);
    auto* keys_form = new QFormLayout(keys_group);
    edit_record_shortcut
        = make_shortcut_edit(settings.record_shortcut, tr("开始/停止录音的快捷键"), keys_group);
    edit_pause_shortcut
        = make_shortcut_edit(settings.pause_shortcut, tr("暂停/继续录音的快捷键"), keys_group);
    btn_clear_record_shortcut = new QPushButton(tr("清除"), keys_group);
    btn_clear_record_shortcut->setAccessibleName(tr("清除开始/停止录音的快捷键"));
    btn_clear_pause_shortcut = new QPushButton(tr("清除"), keys_group);
    btn_clear_pause_shortcut->setAccessibleName(tr("清除暂停/继续录音的快捷键"));
    for (QPushButton* clear : { btn_clear_record_shortcut, btn_clear_pause_shortcut })
        clear->setStyleSheet(QStringLiteral("background-color: #718096; padding: 5px 12px;"));
    keys_form->addRow(
        tr("开始/停止录音:"), row_of({ edit_record_shortcut, btn_clear_record_shortcut }));
    keys_form->addRow(
        tr("暂停/继续录音:"), row_of({ edit_pause_shortcut, btn_clear_pause_shortcut }));
    lbl_shortcuts_unavailable = new QLabel(tr("⚠ 当前桌面不支持全局快捷键"), keys_group);
    lbl_shortcuts_unavailable->setStyleSheet(QStringLiteral("color: #dd6b20;"));
    lbl_shortcuts_unavailable->setWordWrap(true);
    lbl_shortcuts_unavailable->setVisible(!global_shortcuts_available());
    keys_form->addRow(lbl_shortcuts_unavailable);
    layout->addWidget(keys_group);
    connect(btn_clear_record_shortcut, &QPushButton::clicked, edit_record_shortcut,
        &QKeySequenceEdit::clear);
    connect(btn_clear_pause_shortcut, &QPushButton::clicked, edit_pause_shortcut,
        &QKeySequenceEdit::clear);

    QDialogButtonBox* buttons = make_yes_no_buttons(this);
    layout->addWidget(buttons);

    // Only the current mode's values are shown; the others read 0.
    if (settings.stop_mode == QLatin1String(STOP_DURATION)) {
        radio_duration->setChecked(true);
        spin_hours->setValue(settings.stop_duration / 3600);
        spin_minutes->setValue((settings.stop_duration % 3600) / 60);
        spin_seconds->setValue(settings.stop_duration % 60);
    } else if (settings.stop_mode == QLatin1String(STOP_SCHEDULED)) {
        radio_scheduled->setChecked(true);
        const auto [hour, minute] = split_stop_time(settings.stop_time);
        spin_stop_hour->setValue(hour);
        spin_stop_minute->setValue(minute);
    } else {
        radio_manual->setChecked(true);
    }

    combo_format->setCurrentIndex(std::max(0, format_index_for_text(settings.format)));
    combo_sample_rate->setCurrentIndex(std::max(0, SAMPLE_RATES.indexOf(settings.sample_rate)));
    combo_bitrate->setCurrentIndex(std::max(0, BIT_RATES_MP3.indexOf(settings.bitrate)));
    combo_channels->setCurrentIndex(settings.channels == 1 ? 0 : 1);

    // The bit rate follows the format, as in the main window.
    apply_bit_rate_rule(combo_bitrate, combo_format->currentText());
    connect(combo_format, &QComboBox::currentTextChanged, combo_bitrate,
        [this](const QString& text) { apply_bit_rate_rule(combo_bitrate, text); });

    // Tab goes top to bottom as the dialog reads; widgets made in another order (the radio
    // buttons first, the button box last) would otherwise keep the order they were made in.
    QList<QWidget*> order { radio_manual, radio_duration, spin_hours, spin_minutes, spin_seconds,
        radio_scheduled, spin_stop_hour, spin_stop_minute, check_separate_tracks, check_echo_cancel,
        check_noise_suppress, combo_format, combo_sample_rate, combo_bitrate, combo_channels,
        btn_browse, check_minimize_to_tray, edit_record_shortcut, btn_clear_record_shortcut,
        edit_pause_shortcut, btn_clear_pause_shortcut };
    // "是" and "否" in the order the platform lays them out.
    for (int i = 0; i < buttons->layout()->count(); ++i) {
        if (auto* b = qobject_cast<QAbstractButton*>(buttons->layout()->itemAt(i)->widget()))
            order << b;
    }
    for (int i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
    // The dialog opens on the stop mode in use. Tab enters a group of radio buttons at the one
    // that last had the focus, so this is also where Tab finds the group.
    for (QRadioButton* radio : { radio_manual, radio_duration, radio_scheduled }) {
        if (radio->isChecked())
            radio->setFocus();
    }

    connect(btn_browse, &QPushButton::clicked, this, &SettingsDialog::_browse);
    connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::_save);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void SettingsDialog::_browse()
{
    const QString folder
        = QFileDialog::getExistingDirectory(this, tr("选择保存目录"), lbl_path->text());
    if (!folder.isEmpty())
        lbl_path->setText(folder);
    _show_folder_warning();
}

void SettingsDialog::_show_folder_warning()
{
    // Said once, where the folder is chosen; the saves themselves keep their work private.
    lbl_shared_folder->setVisible(others_can_rename_in(lbl_path->text()));
}

void SettingsDialog::_save()
{
    const int duration
        = spin_hours->value() * 3600 + spin_minutes->value() * 60 + spin_seconds->value();
    if (radio_duration->isChecked() && duration == 0) {
        // It would stop every recording at its first tick, leaving a file of a tenth of a
        // second. The dialog stays open with the boxes to fix.
        show_plain_box(
            this, QMessageBox::Warning, tr("提示"), tr("录制时长不能为 0，请至少设置 1 秒"));
        spin_seconds->setFocus();
        return;
    }
    const QKeySequence record_keys
        = shortcut_keys(shortcut_text(edit_record_shortcut->keySequence()));
    const QKeySequence pause_keys
        = shortcut_keys(shortcut_text(edit_pause_shortcut->keySequence()));
    if (!record_keys.isEmpty() && record_keys == pause_keys) {
        // One key cannot both start and pause; the dialog stays open with the second to change.
        show_plain_box(this, QMessageBox::Warning, tr("提示"),
            tr("开始/停止录音和暂停/继续录音不能使用同一个快捷键"));
        edit_pause_shortcut->setFocus();
        return;
    }
    if (radio_duration->isChecked()) {
        settings.stop_mode = QLatin1String(STOP_DURATION);
        settings.stop_duration = duration;
    } else if (radio_scheduled->isChecked()) {
        settings.stop_mode = QLatin1String(STOP_SCHEDULED);
        settings.stop_time = QStringLiteral("%1:%2")
                                 .arg(spin_stop_hour->value(), 2, 10, QLatin1Char('0'))
                                 .arg(spin_stop_minute->value(), 2, 10, QLatin1Char('0'));
    } else {
        settings.stop_mode = QLatin1String(STOP_MANUAL);
    }

    settings.format = combo_format->currentText();
    settings.sample_rate
        = SAMPLE_RATES.value(combo_sample_rate->currentIndex(), settings.sample_rate);
    settings.bitrate = BIT_RATES_MP3.value(combo_bitrate->currentIndex(), settings.bitrate);
    settings.channels = combo_channels->currentIndex() == 0 ? 1 : 2;
    settings.save_path = lbl_path->text();
    settings.separate_tracks = check_separate_tracks->isChecked();
    settings.echo_cancel = check_echo_cancel->isChecked();
    settings.noise_suppress = check_noise_suppress->isChecked();
    settings.minimize_to_tray = check_minimize_to_tray->isChecked();
    settings.record_shortcut = shortcut_text(record_keys);
    settings.pause_shortcut = shortcut_text(pause_keys);
    accept();
}
