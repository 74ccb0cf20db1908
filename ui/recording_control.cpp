#include "core/app_constants.h"
#include "core/clock.h"
#include "engine/audio_recorder_thread.h"
#include "engine/level_monitor.h"
#include "output/live_save.h"
#include "ui/capture_faults.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/status_styles.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cmath>

namespace {

const QString RECORDING_STATUS_STYLE
    = QStringLiteral("color: #e53e3e; font-size: 13px; font-weight: bold;");

// Wall-clock readings around 1.7e9 s carry about 2e-7 s of rounding, so an elapsed time of
// exactly 300 s can come out as 299.9999998 s. Comparisons and the display allow for that.
constexpr double CLOCK_SLACK_SECONDS = 1e-6;

// A stop asked for this soon after the start is the second click of a double click.
constexpr double STOP_GRACE_SECONDS = 0.5;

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

void MainWindow::_request_stop()
{
    if (!is_recording)
        return;
    // The second click of a double click on "● 开始录音" would end the recording it has just
    // started and save a file of a few blocks. A clock set back since the start counts as late.
    const double since_start = app_clock().wall_seconds() - record_start_time;
    if (since_start >= 0.0 && since_start < STOP_GRACE_SECONDS)
        return;
    _stop_record();
}

void MainWindow::_name_control_buttons()
{
    // What a click does, without the pictograph that shows it.
    btn_record->setAccessibleName(is_recording ? tr("停止录音") : tr("开始录音"));
    btn_pause->setAccessibleName(is_paused ? tr("继续录音") : tr("暂停录音"));
}

void MainWindow::_start_record()
{
    if (selected_devices.isEmpty()) {
        show_plain_box(this, QMessageBox::Warning, tr("提示"), tr("请至少选择一个输入设备！"));
        return;
    }
    const QString refusal = _capture_start_refusal();
    if (!refusal.isEmpty()) {
        _on_error(refusal);
        return;
    }

    const int desired_rate = SAMPLE_RATES.value(combo_sr->currentIndex(), settings.sample_rate);
    const int channels = combo_ch->currentIndex() == 0 ? 1 : 2;
    const QList<int> device_list = selected_devices.keys();

    const int rate = _detect_best_sample_rate(device_list, desired_rate);
    actual_sample_rate = rate;

    if (recorder_thread)
        _retire_worker(recorder_thread);
    recorder_thread = new AudioRecorderThread(
        device_list, rate, channels, device_volumes, this, _capture_tuning());
    connect(recorder_thread, &AudioRecorderThread::error_signal, this, &MainWindow::_on_error);
    _watch_capture(recorder_thread);
    connect(recorder_thread, &AudioRecorderThread::streams_opened, this,
        &MainWindow::_on_streams_opened);
    connect(
        recorder_thread, &AudioRecorderThread::start_failed, this, &MainWindow::_on_start_failed);
    // Once its streams are closed, the ticked sources are listened to again.
    connect(recorder_thread, &QThread::finished, this, &MainWindow::_update_listening);
    _timer_text_before_start = timer_label->text();
    // The devices are the recording's from now on; listening ends as its streams open.
    _level_monitor->stop_all();
    recorder_thread->start();
    // A new recording's clock starts at zero, not at the last one's length.
    timer_label->setText(clock_text(0.0));

    is_recording = true;
    is_paused = false;
    record_start_time = app_clock().wall_seconds();
    record_elapsed = 0.0;
    pause_accumulated = 0.0;
    // The settings button is locked until the stop, so the record's stop time cannot change
    // under a running recording.
    _stop_deadline = next_stop_deadline(app_clock().local_now(), settings.stop_time);

    btn_record->setText(tr("⏹ 录音中..."));
    btn_record->setStyleSheet(QStringLiteral("background-color: #c53030;"));
    btn_pause->setEnabled(true);
    btn_stop->setEnabled(true);

    status_label->setText(recording_status_text(rate));
    status_label->setStyleSheet(RECORDING_STATUS_STYLE);

    timer->start(100);
    _disable_settings(true);
    _clipped_names.clear();
    btn_open_folder->hide();
    _show_meters();
    _update_listening();
    _name_control_buttons();
    _show_stop_mode();
}

void MainWindow::_toggle_pause()
{
    if (!is_recording)
        return;

    if (!is_paused) {
        recorder_thread->pause();
        is_paused = true;
        pause_start = app_clock().wall_seconds();
        btn_pause->setText(tr("▶ 继续"));
        btn_pause->setStyleSheet(QStringLiteral("background-color: #38a169;"));
        status_label->setText(tr("⏸ 已暂停"));
        status_label->setStyleSheet(WARNING_STATUS_STYLE);
    } else {
        recorder_thread->resume();
        pause_accumulated += app_clock().wall_seconds() - pause_start;
        is_paused = false;
        btn_pause->setText(tr("⏸ 暂停"));
        btn_pause->setStyleSheet(QString());
        _show_recording_status();
    }
    _name_control_buttons();
}

void MainWindow::_show_recording_status()
{
    // Warnings about the running recording outlast a pause: a lost device, then clipping.
    QStringList warnings;
    for (const QString& name : qAsConst(_unopened_names))
        warnings << unopened_device_warning(name);
    for (const QString& name : qAsConst(_lost_names))
        warnings << tr("⚠ 设备已断开: %1，其余设备继续录音").arg(name);
    if (_spool_files_removed)
        warnings << tr("⚠ 录音临时文件被删除，正在尝试保留录音");
    if (_manifest_failed)
        warnings << tr("⚠ 无法写入恢复信息，程序异常退出时此次录音无法恢复");
    if (_audio_dropped)
        warnings << tr("⚠ 磁盘写入过慢，部分音频丢失");
    const QString clipping = _clip_warning();
    if (!clipping.isEmpty())
        warnings << clipping;
    if (warnings.isEmpty()) {
        status_label->setText(recording_status_text(actual_sample_rate));
        status_label->setStyleSheet(RECORDING_STATUS_STYLE);
    } else {
        status_label->setText(warnings.join(QLatin1Char('\n')));
        status_label->setStyleSheet(WARNING_STATUS_STYLE);
    }
}

void MainWindow::_stop_record()
{
    if (!is_recording)
        return;

    AudioRecorderThread* worker = recorder_thread;
    // The recording ends now (or where an automatic stop after a duration was due); the
    // worker's end is waited for by the save, off the GUI thread.
    worker->request_stop(_stop_limit);
    _stop_limit.reset();

    is_recording = false;
    is_paused = false;
    timer->stop();

    btn_record->setText(tr("● 开始录音"));
    btn_record->setStyleSheet(QString());
    btn_pause->setText(tr("⏸ 暂停"));
    btn_pause->setStyleSheet(QString());
    _name_control_buttons();
    _show_stop_mode();

    _show_meters();

    // Read before the controls unlock; the recording itself is taken from the worker once it
    // has ended, off the GUI thread.
    QueuedSave save;
    static_cast<SaveChoices&>(save.request) = _save_choices_from_controls();
    const QString clipping = _clip_warning();
    if (!clipping.isEmpty())
        save.warnings << clipping;
    save.stop_notice = _capture_notice;
    _capture_notice.clear();
    save.live = std::move(_live_save);
    _save_queue->enqueue(std::move(save), [worker](QueuedSave& r) {
        worker->stop();
        worker->wait();
        // How the capture went is known only once the worker has ended.
        const QString capture = capture_report_notice(worker->capture_report());
        if (!capture.isEmpty())
            r.warnings.prepend(capture);
        // The same value a recovery would read from the manifest; the manifest goes with the
        // spool files once the save is proven.
        r.request.recording = worker->finished_recording();
        r.request.channels = r.request.recording.channels;
        r.request.sample_rate = r.request.recording.sample_rate;
    });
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
    const bool running = is_recording && !is_paused;
    if (running)
        record_elapsed = app_clock().wall_seconds() - record_start_time - pause_accumulated;
    // While paused the meters stay as they were: the callbacks drop their blocks.
    if (running)
        _update_meters();

    timer_label->setText(clock_text(record_elapsed + CLOCK_SLACK_SECONDS));
    // Past midnight the deadline of a running recording is today's.
    _show_stop_mode();

    if (!running)
        return;

    if (settings.stop_mode == QLatin1String(STOP_DURATION)) {
        if (record_elapsed + CLOCK_SLACK_SECONDS >= settings.stop_duration) {
            // The file lasts the duration exactly, not up to the tick that noticed it.
            _stop_limit = static_cast<double>(settings.stop_duration);
            _stop_record();
        }
    } else if (settings.stop_mode == QLatin1String(STOP_SCHEDULED)) {
        // A deadline, not a time of day: one that passed during a pause is met at the first
        // tick after the resume, and one after midnight waits for the next day.
        if (_stop_deadline.isValid() && app_clock().local_now() >= _stop_deadline)
            _stop_record();
    }
}

void MainWindow::_on_streams_opened(int actual_rate)
{
    // A worker of an earlier recording may still report; only the current one counts.
    if (sender() != recorder_thread)
        return;
    actual_sample_rate = actual_rate;
    if (is_recording && !is_paused)
        _show_recording_status();
    // The file is made while recording, so that it is there the moment the recording stops.
    if (is_recording && !_live_save) {
        const std::shared_ptr<const CaptureProgress> progress = recorder_thread->progress();
        if (const std::optional<Recording> started = progress->started()) {
            SaveChoices choices = _save_choices_from_controls();
            choices.channels = started->channels;
            choices.sample_rate = started->sample_rate;
            _live_save = std::make_shared<LiveSave>(progress, choices);
            _live_save->start();
        }
    }
}

void MainWindow::_on_start_failed()
{
    // Only the running recording's worker can take back its own start.
    if (!is_recording || sender() != recorder_thread)
        return;
    // Nothing was recorded and nothing is saved: the window is as it was before the click.
    is_recording = false;
    is_paused = false;
    timer->stop();
    timer_label->setText(_timer_text_before_start);
    btn_record->setText(tr("● 开始录音"));
    btn_record->setStyleSheet(QString());
    btn_pause->setText(tr("⏸ 暂停"));
    btn_pause->setStyleSheet(QString());
    btn_pause->setEnabled(false);
    btn_stop->setEnabled(false);
    _name_control_buttons();
    _show_stop_mode();
    status_label->setText(tr("就绪"));
    status_label->setStyleSheet(IDLE_STATUS_STYLE);
    _show_meters();
    _disable_settings(false);
    _capture_notice.clear();
    _lost_names.clear();
    _unopened_names.clear();
    _live_save.reset();
}

void MainWindow::_retire_worker(AudioRecorderThread* worker)
{
    if (!worker)
        return;
    // Connect before looking, so that a thread ending in between is not missed; a second
    // deleteLater is harmless. The window stays the parent until then, and its destructor
    // waits for workers still running.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    if (!worker->isRunning())
        worker->deleteLater();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (is_saving()) {
        if (_save_queue->close_after_save()) {
            event->ignore();
            return;
        }
        const bool yes = ask_exit(this, tr("正在保存录音，确定要退出吗？"));
        // The save finishes either way; "是" closes the window once it has.
        if (yes && is_saving()) {
            _save_queue->set_close_after_save(true);
            _show_save_progress();
        }
        event->ignore();
        if (yes && !is_saving())
            event->accept(); // it ended while the question was open
        return;
    }
    if (!is_recording) {
        event->accept();
        return;
    }

    if (!ask_exit(this, tr("正在录音中，确定要退出吗？录音数据将丢失。"))) {
        event->ignore();
        return;
    }
    if (is_saving()) {
        // An automatic stop came while the question was open: that recording is being saved,
        // and the window goes once it is.
        _save_queue->set_close_after_save(true);
        _show_save_progress();
        event->ignore();
        return;
    }

    // The recording is dropped: its spool files are neither read nor deleted. The clock is
    // stopped too, so that no automatic stop can mix and save it while the window goes away.
    if (recorder_thread)
        recorder_thread->stop();
    timer->stop();
    is_recording = false;
    is_paused = false;
    event->accept();
}
