#include "app/app_constants.h"
#include "app/main_window.h"
#include "ui/settings_dialog.h"

#include <QComboBox>
#include <QLabel>

void MainWindow::_show_settings()
{
    SettingsDialog dialog(settings, this);
    if (dialog.exec() != QDialog::Accepted)
        return;

    settings = dialog.get_settings();

    // Setting an index that is already current changes no text, so the WAV rule runs only when
    // the format really changes.
    combo_format->setCurrentIndex(std::max(0, format_index_for_text(settings.format)));
    const int sr_index = SAMPLE_RATES.indexOf(settings.sample_rate);
    if (sr_index >= 0)
        combo_sr->setCurrentIndex(sr_index);
    const int br_index = BIT_RATES_MP3.indexOf(settings.bitrate);
    if (br_index >= 0)
        combo_br->setCurrentIndex(br_index);
    combo_ch->setCurrentIndex(settings.channels == 1 ? 0 : 1);

    if (settings.stop_mode == QLatin1String("duration")) {
        const int d = settings.stop_duration;
        lbl_stop_mode->setText(QStringLiteral("停止模式: 录制 %1时%2分%3秒 后自动停止")
                                   .arg(d / 3600)
                                   .arg((d % 3600) / 60)
                                   .arg(d % 60));
    } else if (settings.stop_mode == QLatin1String("scheduled")) {
        lbl_stop_mode->setText(QStringLiteral("停止模式: 到 %1 自动停止").arg(settings.stop_time));
    } else {
        lbl_stop_mode->setText(QStringLiteral("停止模式: 手动停止"));
    }
    lbl_save_path->setText(QStringLiteral("保存至: %1").arg(settings.save_path));
}

void MainWindow::_on_format_changed(const QString& text)
{
    // A text that is not in the table counts as no format, so the bit rate stays selectable.
    if (format_key_for_text(text) == QLatin1String("wav")) {
        combo_br->setEnabled(false);
        combo_br->setToolTip(QStringLiteral("WAV为无损格式，无需设置比特率"));
    } else {
        combo_br->setEnabled(true);
        combo_br->setToolTip(QString());
    }
}
