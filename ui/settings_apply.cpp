#include "core/app_constants.h"
#include "core/clock.h"
#include "core/output_formats.h"
#include "ui/global_shortcuts.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/settings_dialog.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QTimer>

void MainWindow::_show_settings()
{
    SettingsDialog dialog(settings, this);
    // Keys held by our grabs never reach the dialog's shortcut boxes: they are let go of while
    // it is open, and taken again (the new ones, if any) once it has closed.
    _shortcuts->release_all();
    if (dialog.exec() != QDialog::Accepted) {
        _apply_shortcuts();
        return;
    }

    // Each combo box writes itself back into the record as it changes, so the boxes are set
    // from this copy, not from the record they are updating.
    const RecordingSettings chosen = dialog.get_settings();
    settings = chosen;

    // Setting an index that is already current changes no text, so the WAV rule runs only when
    // the format really changes.
    combo_format->setCurrentIndex(std::max(0, format_index_for_text(chosen.format)));
    const int sr_index = SAMPLE_RATES.indexOf(chosen.sample_rate);
    if (sr_index >= 0)
        combo_sr->setCurrentIndex(sr_index);
    const int br_index = BIT_RATES_MP3.indexOf(chosen.bitrate);
    if (br_index >= 0)
        combo_br->setCurrentIndex(br_index);
    combo_ch->setCurrentIndex(chosen.channels == 1 ? 0 : 1);

    _show_stop_mode();
    lbl_save_path->setText(tr("保存至: %1").arg(settings.save_path));
    lbl_save_path->setToolTip(plain_tool_tip(QDir::toNativeSeparators(settings.save_path)));
    _store_settings();
    // After the store: keys another program holds are unset, and stored so, by the check.
    _apply_shortcuts();
}

void MainWindow::_on_param_combo_changed()
{
    // An index outside the tables leaves the record's value as it was.
    const int format_index = combo_format->currentIndex();
    if (format_index >= 0 && format_index < output_formats().size())
        settings.format = output_formats()[format_index].display_text;
    settings.sample_rate = SAMPLE_RATES.value(combo_sr->currentIndex(), settings.sample_rate);
    settings.bitrate = BIT_RATES_MP3.value(combo_br->currentIndex(), settings.bitrate);
    if (combo_ch->currentIndex() >= 0)
        settings.channels = combo_ch->currentIndex() == 0 ? 1 : 2;
    _store_settings();
}

void MainWindow::_show_stop_mode()
{
    const QDateTime now = app_clock().local_now();
    // A running recording keeps the deadline it started with; an idle window shows the next one.
    const QDateTime deadline
        = is_recording ? _session->stop_deadline() : next_stop_deadline(now, settings.stop_time);
    const bool tomorrow = deadline.isValid() && deadline.date() > now.date();
    lbl_stop_mode->setText(stop_mode_text(settings, tomorrow));

    if (!_stop_line_timer)
        return;
    if (is_recording || settings.stop_mode != QLatin1String(STOP_SCHEDULED)) {
        _stop_line_timer->stop();
        return;
    }
    // Just past the next minute: a stop time and midnight both fall on whole minutes.
    const QTime t = now.time();
    _stop_line_timer->start(60'000 - (t.second() * 1000 + t.msec()) + 50);
}

QString stop_mode_text(const RecordingSettings& s, bool tomorrow)
{
    if (s.stop_mode == QLatin1String(STOP_DURATION)) {
        const int d = s.stop_duration;
        return QCoreApplication::translate(
            "SettingsApply", "停止模式: 录制 %1时%2分%3秒 后自动停止")
            .arg(d / 3600)
            .arg((d % 3600) / 60)
            .arg(d % 60);
    }
    if (s.stop_mode == QLatin1String(STOP_SCHEDULED)) {
        if (tomorrow)
            return QCoreApplication::translate("SettingsApply", "停止模式: 到 %1 (明天) 自动停止")
                .arg(s.stop_time);
        return QCoreApplication::translate("SettingsApply", "停止模式: 到 %1 自动停止")
            .arg(s.stop_time);
    }
    return QCoreApplication::translate("SettingsApply", "停止模式: 手动停止");
}

void MainWindow::_on_format_changed(const QString& text) { apply_bit_rate_rule(combo_br, text); }
