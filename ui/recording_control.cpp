#include "core/app_constants.h"
#include "core/clock.h"
#include "engine/audio_recorder_thread.h"
#include "engine/level_monitor.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/status_styles.h"
#include "ui/tray_control.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cmath>

namespace {

const QString RECORDING_STATUS_STYLE
    = QStringLiteral("color: #e53e3e; font-size: 13px; font-weight: bold;");

// Recorded time of exactly 300 s can be read as 299.9999998 s; the display allows for that.
constexpr double CLOCK_SLACK_SECONDS = 1e-6;

QString recording_status_text(int sample_rate)
{
    return QCoreApplication::translate("RecordingControl", "● 正在录音... (%1Hz)").arg(sample_rate);
}

// The "确认退出" question; true for "是". "否" is the default, so a stray Return keeps the window.
bool ask_exit(QWidget* parent, const QString& text)
{
    QMessageBox box(parent);
    box.setWindowTitle(QCoreApplication::translate("RecordingControl", "确认退出"));
    box.setText(text);
    box.setIcon(QMessageBox::Warning);
    QPushButton* yes = add_box_button(
        box, QCoreApplication::translate("RecordingControl", "是"), QMessageBox::YesRole);
    QPushButton* no = add_box_button(
        box, QCoreApplication::translate("RecordingControl", "否"), QMessageBox::NoRole);
    box.setDefaultButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

// What closing the window does to a running recording.
enum class CloseChoice { StopAndSave, Leave, Cancel };

// The "确认退出" question while recording. The recording is never lost either way: left as it
// is, it is offered at the next start. "取消" is the default, so a stray Return keeps the window.
CloseChoice ask_close_while_recording(QWidget* parent)
{
    QMessageBox box(parent);
    box.setWindowTitle(QCoreApplication::translate("RecordingControl", "确认退出"));
    box.setText(QCoreApplication::translate("RecordingControl", "正在录音中，确定要退出吗？"));
    box.setInformativeText(
        QCoreApplication::translate("RecordingControl", "直接退出的录音会在下次启动时提供恢复。"));
    box.setIcon(QMessageBox::Warning);
    QPushButton* save = add_box_button(box,
        QCoreApplication::translate("RecordingControl", "停止并保存"), QMessageBox::AcceptRole);
    QPushButton* leave = add_box_button(box,
        QCoreApplication::translate("RecordingControl", "直接退出"), QMessageBox::DestructiveRole);
    QPushButton* cancel = add_box_button(
        box, QCoreApplication::translate("RecordingControl", "取消"), QMessageBox::RejectRole);
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    // Their longer texts (in English above all) keep all their room beside the default one.
    for (QPushButton* button : { save, leave, cancel }) {
        button->ensurePolished();
        button->setMinimumWidth(button->sizeHint().width());
    }
    box.exec();
    if (box.clickedButton() == save)
        return CloseChoice::StopAndSave;
    if (box.clickedButton() == leave)
        return CloseChoice::Leave;
    return CloseChoice::Cancel;
}

// The desktop's session ends: Qt closes the windows it can see, and one that refuses cancels the
// logout.
bool session_is_ending()
{
#ifndef QT_NO_SESSIONMANAGER
    return qGuiApp->isSavingSession();
#else
    return false;
#endif
}

} // namespace

void MainWindow::_init_timer()
{
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &MainWindow::_update_timer);
    // While idle, the stop-mode line is looked at again when the minute changes: "(明天)"
    // comes and goes with the time of day.
    _stop_line_timer = new QTimer(this);
    _stop_line_timer->setSingleShot(true);
    connect(_stop_line_timer, &QTimer::timeout, this, &MainWindow::_show_stop_mode);
    _show_stop_mode();
}

void MainWindow::_toggle_record()
{
    if (!is_recording)
        _start_record();
    else
        _request_stop();
}

void MainWindow::_request_stop() { _session->request_stop(); }

void MainWindow::_name_control_buttons()
{
    // What a click does, without the pictograph that shows it.
    btn_record->setAccessibleName(is_recording ? tr("停止录音") : tr("开始录音"));
    btn_pause->setAccessibleName(is_paused ? tr("继续录音") : tr("暂停录音"));
}

void MainWindow::_start_record()
{
    if (is_recording || is_saving())
        return;
    if (selected_devices.isEmpty()) {
        show_plain_box(this, QMessageBox::Warning, tr("提示"), tr("请至少选择一个输入设备！"));
        return;
    }

    SessionStart start;
    start.devices = selected_devices.keys();
    start.volumes = device_volumes;
    start.desired_rate = SAMPLE_RATES.value(combo_sr->currentIndex(), settings.sample_rate);
    start.channels = combo_ch->currentIndex() == 0 ? 1 : 2;
    start.choices = _save_choices_from_controls();
    start.settings = settings;
    start.tuning = _capture_tuning();
    // The devices are the recording's from now on; listening ends as its streams open.
    start.before_capture = [this] { _level_monitor->stop_all(); };
    _timer_text_before_start = timer_label->text();
    _session->start(std::move(start));
}

void MainWindow::_toggle_pause()
{
    if (!is_recording)
        return;
    if (_session->is_paused())
        _session->resume();
    else
        _session->pause();
}

void MainWindow::_show_recording_status()
{
    const QStringList warnings = _session->warnings();
    if (warnings.isEmpty()) {
        status_label->setText(recording_status_text(actual_sample_rate));
        status_label->setStyleSheet(RECORDING_STATUS_STYLE);
    } else {
        status_label->setText(warnings.join(QLatin1Char('\n')));
        status_label->setStyleSheet(WARNING_STATUS_STYLE);
    }
}

void MainWindow::_stop_record() { _session->stop(); }

void MainWindow::_show_session()
{
    const SessionState state = _session->state();
    const SessionState was = _drawn_state;
    _drawn_state = state;
    const bool recording = _session->is_recording();
    const bool was_recording = was == SessionState::starting || was == SessionState::recording
        || was == SessionState::paused;

    is_recording = recording;
    is_paused = _session->is_paused();
    recorder_thread = _session->worker();
    actual_sample_rate = _session->sample_rate();
    pause_start = _session->pause_started_wall();
    if (recording)
        _show_source_rows(); // a recorded source's meter shows once its stream is open
    if (recording && !was_recording) {
        record_start_time = _session->started_wall();
        record_elapsed = 0.0;
        pause_accumulated = 0.0;
        // A new recording's clock starts at zero, not at the last one's length.
        timer_label->setText(clock_text(0.0));
        btn_open_folder->hide();
        _show_meters();
    }
    if (recording || was_recording) {
        record_elapsed = _session->recorded_seconds();
        pause_accumulated = _session->paused_seconds();
    }

    // A control button about to be disabled with the focus on it hands the focus on to the next
    // widget, a source's box, which the next Space would untick.
    QWidget* const focused = focusWidget();
    const bool control_focused
        = focused && (focused == btn_record || focused == btn_pause || focused == btn_stop);

    btn_record->setText(recording ? tr("⏹ 录音中...") : tr("● 开始录音"));
    btn_record->setStyleSheet(recording ? QStringLiteral("background-color: #c53030;") : QString());
    btn_record->setEnabled(state != SessionState::saving && state != SessionState::stopping);
    btn_pause->setText(is_paused ? tr("▶ 继续") : tr("⏸ 暂停"));
    btn_pause->setStyleSheet(is_paused ? QStringLiteral("background-color: #38a169;") : QString());
    btn_pause->setEnabled(recording);
    btn_stop->setEnabled(recording);
    if (control_focused && focusWidget() != focused) {
        _focus_parked_on = focusWidget();
        _focus_back_to_record = true;
    }
    if (_focus_back_to_record && btn_record->isEnabled()) {
        _focus_back_to_record = false;
        if (!focusWidget() || focusWidget() == _focus_parked_on)
            btn_record->setFocus(Qt::OtherFocusReason);
    }
    _disable_settings(state != SessionState::idle);
    _show_tray_view();
    if (recording && !timer->isActive())
        timer->start(100);
    else if (!recording)
        timer->stop();
    _name_control_buttons();

    switch (state) {
    case SessionState::starting:
    case SessionState::recording:
        _show_recording_status();
        break;
    case SessionState::paused:
        status_label->setText(tr("⏸ 已暂停"));
        status_label->setStyleSheet(WARNING_STATUS_STYLE);
        break;
    case SessionState::stopping:
    case SessionState::saving:
        if (was_recording) {
            // The clock shows the length of the recording that was made.
            timer_label->setText(clock_text(record_elapsed + CLOCK_SLACK_SECONDS));
            _show_meters();
        }
        _show_save_progress();
        break;
    case SessionState::idle:
        if (was_recording) {
            // Nothing was recorded and nothing is saved: as before the click.
            timer_label->setText(_timer_text_before_start);
            status_label->setText(tr("就绪"));
            status_label->setStyleSheet(IDLE_STATUS_STYLE);
            _show_meters();
        }
        break;
    }
    // Listening stops with the start; it resumes once the capture's streams are closed.
    if (recording && !was_recording)
        _update_listening();
    _show_stop_mode();
}

void MainWindow::_disable_settings(bool disabled)
{
    for (QWidget* w : { static_cast<QWidget*>(combo_format), static_cast<QWidget*>(combo_sr),
             static_cast<QWidget*>(combo_br), static_cast<QWidget*>(combo_ch),
             static_cast<QWidget*>(btn_settings) })
        w->setEnabled(!disabled);
    // Unlocked, the bit rate follows the format again: a lossless one takes none.
    if (!disabled)
        _on_format_changed(combo_format->currentText());
}

void MainWindow::_on_error(const QString& msg)
{
    // May arrive in any state, even after the stop; the state is left as it is.
    show_plain_box(this, QMessageBox::Critical, tr("错误"), msg);
}

void MainWindow::_update_timer()
{
    // The automatic stops are the session's; a stop draws the window by itself.
    _session->tick();
    const bool running = is_recording && !is_paused;
    if (running || is_recording)
        record_elapsed = _session->recorded_seconds();
    // While paused the meters stay as they were: the callbacks drop their blocks.
    if (running)
        _update_meters();
    timer_label->setText(clock_text(record_elapsed + CLOCK_SLACK_SECONDS));
    // Past midnight the deadline of a running recording is today's.
    _show_stop_mode();
    _show_tray_view();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // With a tray to come back from, the close button only hides the window; the tray's "退出"
    // closes it. The desktop's close at the end of its session is no close button: ignored, it
    // would cancel the logout.
    if (!_quitting && settings.minimize_to_tray && _tray->is_in_tray() && !session_is_ending()) {
        event->ignore();
        _hide_to_tray();
        return;
    }
    // Every way the window goes for good.
    const auto accept = [this, event] {
        event->accept();
        emit closed();
    };
    SaveQueue* const saves = _session->saves();
    if (is_saving()) {
        if (saves->close_after_save()) {
            event->ignore();
            return;
        }
        const bool yes = ask_exit(this, tr("正在保存录音，确定要退出吗？"));
        // The save finishes either way; "是" closes the window once it has.
        if (yes && is_saving()) {
            saves->set_close_after_save(true);
            _show_save_progress();
        }
        event->ignore();
        if (yes && !is_saving())
            accept(); // it ended while the question was open
        return;
    }
    if (!is_recording) {
        accept();
        return;
    }

    const CloseChoice choice = ask_close_while_recording(this);
    if (choice == CloseChoice::Cancel) {
        event->ignore();
        return;
    }
    if (choice == CloseChoice::StopAndSave && is_recording)
        _session->stop();
    if (is_saving()) {
        // Saved, as asked, or because an automatic stop came while the question was open: the
        // window goes once the save has ended.
        saves->set_close_after_save(true);
        _show_save_progress();
        event->ignore();
        return;
    }
    if (choice == CloseChoice::StopAndSave) {
        // The stop saved nothing (no device delivered a sample): nothing holds the window.
        accept();
        return;
    }

    // The recording is left as it is: its spool files are neither read nor deleted, and no
    // automatic stop can mix and save it while the window goes away; the next start offers it.
    _session->abandon();
    accept();
}
