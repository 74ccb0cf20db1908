#include "session/recording_session.h"

#include "core/clock.h"
#include "core/program_locations.h"
#include "engine/device_rules.h"
#include "engine/recovery_manifest.h"
#include "output/live_save.h"
#include "session/capture_faults.h"
#include "session/device_list_controller.h"
#include "session/recovery_jobs.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <cmath>
#include <utility>

namespace {

// Recorded time read at a tick can fall a hair short of a whole second that was reached (the
// steady clock's nanoseconds against a count of seconds); a stop after a duration allows for it.
constexpr double CLOCK_SLACK_SECONDS = 1e-6;

} // namespace

RecordingSession::RecordingSession(QObject* parent)
    : QObject(parent)
    , m_saves(new SaveQueue(this))
    , m_devices(new DeviceListController(this))
    , m_timer(new QTimer(this))
{
    m_timer->setInterval(TICK_MS);
    connect(m_timer, &QTimer::timeout, this, &RecordingSession::tick);
    connect(m_saves, &SaveQueue::finished, this, &RecordingSession::_on_save_finished);
    connect(m_saves, &SaveQueue::drained, this, &RecordingSession::_on_drained);
    connect(m_saves, &SaveQueue::progress, this, &RecordingSession::changed);
}

RecordingSession::~RecordingSession()
{
    // A save is never cut off; it also still reads the worker.
    delete m_saves;
    m_saves = nullptr;
    // The live file is given up as the recording is: its encoder ended, its working folder
    // removed, its spool files kept for a recovery. Off the GUI thread like every other time,
    // waited for below.
    _drop_live();
    // None may be destroyed while its thread runs, so each is ended first, however long that
    // takes.
    const auto workers = findChildren<AudioRecorderThread*>(QString(), Qt::FindDirectChildrenOnly);
    for (AudioRecorderThread* worker : workers) {
        if (worker->isRunning()) {
            worker->stop();
            worker->wait();
        }
    }
    // And the start's checks, and the live files being given up.
    for (QThread* thread : findChildren<QThread*>(QString(), Qt::FindDirectChildrenOnly))
        thread->wait();
}

bool RecordingSession::is_recording() const
{
    return m_state == SessionState::starting || m_state == SessionState::recording
        || m_state == SessionState::paused;
}

double RecordingSession::recorded_seconds() const
{
    if (!m_worker) {
        // The start's checks run: the time line will begin at the click.
        if (!is_recording())
            return 0.0;
        const std::int64_t to = is_paused() ? m_pause_started_steady_ns : app_clock().steady_ns();
        return std::max(0.0, (to - m_started_steady_ns) / 1e9);
    }
    const Timeline timeline = m_worker->timeline();
    if (!timeline.valid())
        return 0.0;
    const std::int64_t now = app_clock().steady_ns();
    const std::int64_t at = timeline.end_ns != 0 ? std::min(now, timeline.end_ns) : now;
    return std::max(0.0, timeline.active_seconds(at));
}

double RecordingSession::paused_seconds() const
{
    if (!m_worker)
        return 0.0;
    const Timeline timeline = m_worker->timeline();
    if (!timeline.valid())
        return 0.0;
    const std::int64_t now = app_clock().steady_ns();
    const std::int64_t at = timeline.end_ns != 0 ? std::min(now, timeline.end_ns) : now;
    return std::max(0.0, (at - timeline.start_ns) / 1e9 - timeline.active_seconds(at));
}

QStringList RecordingSession::warnings() const
{
    // Warnings about the running recording outlast a pause: a lost device, then clipping.
    QStringList lines;
    for (const QString& name : m_unopened_names)
        lines << unopened_device_warning(name);
    for (const QString& name : m_untimed_names)
        lines << QCoreApplication::translate(
            "MainWindow", "⚠ 设备 %1 无法记录时间信息，对齐精度降低")
                     .arg(name);
    for (const QString& name : m_lost_names)
        lines << QCoreApplication::translate("MainWindow", "⚠ 设备已断开: %1，其余设备继续录音")
                     .arg(name);
    if (!m_output_kept_names.isEmpty())
        lines << QCoreApplication::translate(
            "MainWindow", "⚠ 默认播放设备已更改，系统声音仍从原设备录制: %1")
                     .arg(
                         m_output_kept_names.join(QCoreApplication::translate("MainWindow", "、")));
    if (m_spool_files_removed)
        lines << QCoreApplication::translate(
            "MainWindow", "⚠ 录音临时文件被删除，正在尝试保留录音");
    if (m_manifest_failed)
        lines << QCoreApplication::translate(
            "MainWindow", "⚠ 无法写入恢复信息，程序异常退出时此次录音无法恢复");
    if (m_audio_dropped)
        lines << QCoreApplication::translate("MainWindow", "⚠ 磁盘写入过慢，部分音频丢失");
    const QString clipping = clip_warning();
    if (!clipping.isEmpty())
        lines << clipping;
    return lines;
}

QString RecordingSession::clip_warning() const
{
    if (m_clipped_names.isEmpty())
        return QString();
    return QCoreApplication::translate("MainWindow", "⚠ 音量过大，录音有削波 (%1)")
        .arg(m_clipped_names.join(QCoreApplication::translate("MainWindow", "、")));
}

void RecordingSession::note_clipping(const QString& name)
{
    if (m_clipped_names.contains(name))
        return;
    m_clipped_names.append(name);
    emit changed();
}

void RecordingSession::_set_state(SessionState state)
{
    m_state = state;
    if (is_recording())
        m_timer->start();
    else
        m_timer->stop();
    emit changed();
}

bool RecordingSession::start(SessionStart start)
{
    if (m_state != SessionState::idle || start.devices.isEmpty())
        return false;
    const int serial = ++m_start_serial;
    m_start = std::move(start);
    m_stop_asked_while_starting = false;
    m_lost_names.clear();
    m_output_kept_names.clear();
    m_lost_devices.clear();
    m_unopened_names.clear();
    m_untimed_names.clear();
    m_clipped_names.clear();
    m_audio_dropped = false;
    m_spool_files_removed = false;
    m_manifest_failed = false;
    m_capture_notice.clear();
    m_rate = m_start.desired_rate;
    // The last recording's worker goes once its thread has ended; its time line is not this one's.
    if (m_worker) {
        _retire(m_worker);
        m_worker = nullptr;
    }

    const Clock& clock = app_clock();
    m_started_steady_ns = clock.steady_ns();
    m_started_wall = clock.wall_seconds();
    m_started_local = clock.local_now();
    m_pause_started_wall = 0.0;
    m_deadline_steady_ns = 0;
    m_deadline_local = m_start.settings.stop_mode == QLatin1String(STOP_SCHEDULED)
        ? next_stop_deadline(m_started_local, m_start.settings.stop_time)
        : QDateTime();
    _aim_deadline();
    _set_state(SessionState::starting);

    // The folders' free space and the devices' rates can take a while to learn (a network
    // drive, a sound server): asked off the GUI thread. The temporary folder is read here, where
    // its seam belongs.
    const QString temp_folder = temp_dir();
    const QString save_folder = m_start.choices.save_folder;
    const QList<int> devices = m_start.devices;
    const int desired = m_start.desired_rate;
    auto refusal = std::make_shared<QString>();
    auto rate = std::make_shared<int>(desired);
    QThread* const checks = QThread::create([=] {
        *refusal = capture_start_refusal(temp_folder, save_folder);
        if (refusal->isEmpty())
            *rate = detect_best_sample_rate(devices, desired);
    });
    // A child, so that the session's end waits for it.
    checks->setParent(this);
    connect(checks, &QThread::finished, this, [this, checks, serial, refusal, rate] {
        checks->wait();
        delete checks;
        _begin_capture(serial, *refusal, *rate);
    });
    checks->start();
    return true;
}

void RecordingSession::_begin_capture(int serial, const QString& refusal, int rate)
{
    // The checks of a start that was stopped and followed by another say nothing now.
    if (serial != m_start_serial)
        return;
    if (!is_recording() || m_stop_asked_while_starting) {
        // Stopped or abandoned before a device was opened: nothing was recorded.
        if (is_recording())
            _set_state(SessionState::idle);
        emit capture_closed();
        _queue_waiting_recoveries();
        return;
    }
    if (!refusal.isEmpty()) {
        _set_state(SessionState::idle);
        emit capture_closed();
        emit error(refusal);
        _queue_waiting_recoveries();
        return;
    }
    m_rate = rate;
    if (m_start.before_capture)
        m_start.before_capture();
    m_worker = new AudioRecorderThread(
        m_start.devices, rate, m_start.channels, m_start.volumes, this, m_start.tuning);
    _watch(m_worker);
    // The file starts when record was pressed; a source is silent until its first sample.
    m_worker->start(m_started_steady_ns);
    // Paused before a device was open: nothing is kept from the pause to the resume.
    if (m_state == SessionState::paused)
        m_worker->pause(m_pause_started_steady_ns);
    emit changed();
}

void RecordingSession::_watch(AudioRecorderThread* worker)
{
    // The manifest records what the saver would use, so a crash loses none of the choices.
    worker->set_output_format(
        m_start.choices.format_key, m_start.choices.bitrate_kbps, m_start.choices.separate_tracks);
    worker->set_mic_cleaning(m_start.choices.echo_cancel, m_start.choices.noise_suppress);
    connect(worker, &AudioRecorderThread::error_signal, this, &RecordingSession::error);
    // Queued: the worker emits from its own thread.
    connect(worker, &AudioRecorderThread::streams_opened, this,
        &RecordingSession::_on_streams_opened, Qt::QueuedConnection);
    connect(worker, &AudioRecorderThread::start_failed, this, &RecordingSession::_on_start_failed,
        Qt::QueuedConnection);
    connect(worker, &AudioRecorderThread::device_lost, this, &RecordingSession::_on_device_lost,
        Qt::QueuedConnection);
    connect(worker, &AudioRecorderThread::device_open_failed, this,
        &RecordingSession::_on_device_open_failed, Qt::QueuedConnection);
    connect(worker, &AudioRecorderThread::timing_unavailable, this,
        &RecordingSession::_on_timing_unavailable, Qt::QueuedConnection);
    connect(
        worker, &AudioRecorderThread::all_devices_lost, this,
        [this] {
            if (_is_current(sender()))
                _stop_by_itself(QCoreApplication::translate(
                    "MainWindow", "⚠ 所有录音设备均已断开，录音已自动停止，已保存断开前的音频"));
        },
        Qt::QueuedConnection);
    connect(
        worker, &AudioRecorderThread::capture_failed, this,
        [this](const QString& message) {
            if (_is_current(sender()))
                _stop_by_itself(message);
        },
        Qt::QueuedConnection);
    // Warnings that stay in the status until the stop.
    connect(
        worker, &AudioRecorderThread::default_output_changed, this,
        [this](const QStringList& names) {
            if (!_is_current(sender()))
                return;
            for (const QString& name : names) {
                if (!m_output_kept_names.contains(name))
                    m_output_kept_names << name;
            }
            emit changed();
        },
        Qt::QueuedConnection);
    connect(
        worker, &AudioRecorderThread::audio_dropped, this,
        [this] {
            if (_is_current(sender()))
                _raise(&m_audio_dropped);
        },
        Qt::QueuedConnection);
    connect(
        worker, &AudioRecorderThread::spool_files_removed, this,
        [this] {
            if (_is_current(sender()))
                _raise(&m_spool_files_removed);
        },
        Qt::QueuedConnection);
    connect(
        worker, &AudioRecorderThread::manifest_failed, this,
        [this] {
            if (_is_current(sender()))
                _raise(&m_manifest_failed);
        },
        Qt::QueuedConnection);
    // Once its streams are closed, the devices are free for listening again. A worker that
    // ends while its recording runs (it failed, and said why) ends the recording: what it
    // spooled is saved.
    connect(worker, &QThread::finished, this, [this] {
        if (_is_current(sender()))
            _stop_by_itself(QString());
        emit capture_closed();
    });
}

bool RecordingSession::_is_current(const QObject* sender) const
{
    // A signal still queued from a finished recording says nothing about the current one.
    return is_recording() && sender && sender == m_worker;
}

void RecordingSession::_on_streams_opened(int rate)
{
    if (!_is_current(sender()))
        return;
    m_rate = rate;
    if (m_state == SessionState::starting)
        m_state = SessionState::recording;
    // The file is made while recording, so that it is there the moment the recording stops.
    if (!m_live) {
        const std::shared_ptr<const CaptureProgress> progress = m_worker->progress();
        if (const std::optional<Recording> started = progress->started()) {
            SaveChoices choices = m_start.choices;
            choices.channels = started->channels;
            choices.sample_rate = started->sample_rate;
            m_live = std::make_shared<LiveSave>(progress, choices);
            m_live->start();
        }
    }
    _set_state(m_state);
}

void RecordingSession::_on_start_failed()
{
    // Only the running recording's worker can take back its own start.
    if (!_is_current(sender()))
        return;
    // Nothing was recorded and nothing is saved: as before the click.
    _drop_live();
    m_capture_notice.clear();
    m_lost_names.clear();
    m_output_kept_names.clear();
    m_lost_devices.clear();
    m_unopened_names.clear();
    m_untimed_names.clear();
    _set_state(SessionState::idle);
    _queue_waiting_recoveries();
}

void RecordingSession::_on_device_lost(const QString& name, int dev_idx)
{
    if (!_is_current(sender()))
        return;
    m_lost_devices.insert(dev_idx);
    if (!m_lost_names.contains(name))
        m_lost_names << name;
    emit changed();
}

void RecordingSession::_on_device_open_failed(const QString& name)
{
    if (!_is_current(sender()))
        return;
    if (!m_unopened_names.contains(name))
        m_unopened_names << name;
    emit changed();
}

void RecordingSession::_on_timing_unavailable(const QString& name)
{
    if (!_is_current(sender()))
        return;
    if (!m_untimed_names.contains(name))
        m_untimed_names << name;
    emit changed();
}

void RecordingSession::_raise(bool* flag)
{
    *flag = true;
    emit changed();
}

void RecordingSession::_stop_by_itself(const QString& notice)
{
    m_capture_notice = notice;
    _stop(std::nullopt);
}

void RecordingSession::pause()
{
    if (m_state != SessionState::recording && m_state != SessionState::starting)
        return;
    // Before the devices are open the worker takes the pause as it starts.
    if (m_worker)
        m_worker->pause();
    m_pause_started_wall = app_clock().wall_seconds();
    m_pause_started_steady_ns = app_clock().steady_ns();
    _set_state(SessionState::paused);
}

void RecordingSession::resume()
{
    if (m_state != SessionState::paused)
        return;
    m_pause_started_wall = 0.0;
    if (!m_worker) {
        // Paused and resumed before the devices opened: that stretch is left out as well, by
        // moving the time line's start past it.
        m_started_steady_ns += app_clock().steady_ns() - m_pause_started_steady_ns;
        _set_state(SessionState::starting);
        return;
    }
    m_worker->resume();
    // Streams that have not opened yet are still starting.
    _set_state(m_worker->progress()->started() ? SessionState::recording : SessionState::starting);
}

void RecordingSession::request_stop()
{
    if (!is_recording())
        return;
    // The second click of a double click on record would end the recording it has just
    // started and save a file of a few blocks. Measured on the steady clock: a wall clock set
    // since the start decides nothing.
    const double since_start = (app_clock().steady_ns() - m_started_steady_ns) / 1e9;
    if (since_start < STOP_GRACE_SECONDS)
        return;
    stop();
}

void RecordingSession::stop() { _stop(std::nullopt); }

void RecordingSession::_stop(std::optional<double> limit)
{
    if (!is_recording())
        return;
    if (!m_worker) {
        // The checks still run; when they end, nothing is opened.
        m_stop_asked_while_starting = true;
        _set_state(SessionState::idle);
        return;
    }
    AudioRecorderThread* worker = m_worker;
    // The recording ends now (or where an automatic stop after a duration was due); the
    // worker's end is waited for by the save, off the GUI thread.
    worker->request_stop(limit);
    m_pause_started_wall = 0.0;
    _set_state(SessionState::stopping);

    QueuedSave save;
    static_cast<SaveChoices&>(save.request) = m_start.choices;
    save.request.local_time = app_clock().local_now();
    const QString clipping = clip_warning();
    if (!clipping.isEmpty())
        save.warnings << clipping;
    save.stop_notice = m_capture_notice;
    m_capture_notice.clear();
    save.live = std::move(m_live);
    m_saves->enqueue(std::move(save), [worker](QueuedSave& s) {
        worker->stop();
        worker->wait();
        // How the capture went is known only once the worker has ended.
        const QString capture = capture_report_notice(worker->capture_report());
        if (!capture.isEmpty())
            s.warnings.prepend(capture);
        // The same value a recovery would read from the manifest; the manifest goes with the
        // spool files once the save is proven.
        s.request.recording = worker->finished_recording();
        s.request.channels = s.request.recording.channels;
        s.request.sample_rate = s.request.recording.sample_rate;
    });
    _set_state(SessionState::saving);
}

void RecordingSession::abandon()
{
    // The recording is dropped: its spool files are neither read nor deleted. No automatic
    // stop can mix and save it any more.
    if (!is_recording())
        return;
    m_stop_asked_while_starting = true;
    if (m_worker)
        m_worker->stop();
    _drop_live();
    _set_state(SessionState::idle);
}

void RecordingSession::_aim_deadline()
{
    const Clock& clock = app_clock();
    const std::int64_t steady = clock.steady_ns();
    m_wall_checked_steady_ns = steady;
    m_wall_checked = clock.wall_seconds();
    if (!m_deadline_local.isValid())
        return;
    const qint64 left_ms = clock.local_now().msecsTo(m_deadline_local);
    m_deadline_steady_ns = steady + left_ms * 1'000'000;
}

void RecordingSession::tick()
{
    if (!is_recording())
        return;
    const Clock& clock = app_clock();
    const std::int64_t steady = clock.steady_ns();
    // The wall clock was set (a time sync, a user's correction, a change of time zone): the
    // time of day of the stop is as far away as the wall clock now says.
    const double expected_wall = m_wall_checked + (steady - m_wall_checked_steady_ns) / 1e9;
    if (std::abs(clock.wall_seconds() - expected_wall) > WALL_JUMP_SECONDS)
        _aim_deadline();
    else {
        m_wall_checked_steady_ns = steady;
        m_wall_checked = clock.wall_seconds();
    }

    // A pause holds both stops: one due during it is met at the first tick after the resume.
    if (m_state == SessionState::paused || !m_worker)
        return;
    const RecordingSettings& settings = m_start.settings;
    if (settings.stop_mode == QLatin1String(STOP_DURATION)) {
        if (recorded_seconds() + CLOCK_SLACK_SECONDS >= settings.stop_duration) {
            // The file lasts the duration exactly, not up to the tick that noticed it.
            _stop(static_cast<double>(settings.stop_duration));
        }
    } else if (settings.stop_mode == QLatin1String(STOP_SCHEDULED)) {
        if (m_deadline_steady_ns != 0 && steady >= m_deadline_steady_ns)
            _stop(std::nullopt);
    }
}

bool RecordingSession::records(int dev_idx) const
{
    if (!is_recording())
        return false;
    if (!m_worker)
        return m_start.devices.contains(dev_idx);
    return m_worker->level_meter(dev_idx) != nullptr;
}

LevelMeter* RecordingSession::level_meter(int dev_idx) const
{
    return is_recording() && m_worker ? m_worker->level_meter(dev_idx) : nullptr;
}

bool RecordingSession::add_source(int dev_idx, int volume)
{
    if (!is_recording())
        return false;
    if (!m_worker) {
        // The devices are opened once the start's checks are done: as ticked by then.
        if (!m_start.devices.contains(dev_idx))
            m_start.devices.append(dev_idx);
        m_start.volumes.insert(dev_idx, volume);
        return true;
    }
    if (m_worker->level_meter(dev_idx)) {
        m_worker->set_volume(dev_idx, volume);
        return true;
    }
    if (!m_worker->add_device(dev_idx, volume))
        return false;
    // The file made so far has no track for it: the save at the stop mixes every track from
    // the spool files instead.
    _drop_live();
    emit changed();
    return true;
}

void RecordingSession::_drop_live()
{
    if (!m_live)
        return;
    // Giving it up ends its encoder and removes its working folder: not on the GUI thread.
    QThread* const drop = QThread::create([live = std::move(m_live)]() mutable { live.reset(); });
    m_live.reset();
    connect(drop, &QThread::finished, drop, &QObject::deleteLater);
    drop->setParent(this);
    drop->start();
}

void RecordingSession::set_source_volume(int dev_idx, int percent)
{
    if (!records(dev_idx))
        return;
    if (m_worker)
        m_worker->set_volume(dev_idx, percent);
    else
        m_start.volumes.insert(dev_idx, percent);
}

void RecordingSession::_retire(AudioRecorderThread* worker)
{
    // Connect before looking, so that a thread ending in between is not missed; a second
    // deleteLater is harmless. The session stays the parent until then, and its destructor
    // waits for workers still running.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    if (!worker->isRunning())
        worker->deleteLater();
}

void RecordingSession::save(QueuedSave save)
{
    if (is_recording() || m_state == SessionState::stopping) {
        m_waiting_recoveries.push_back(std::move(save));
        return;
    }
    m_saves->enqueue(std::move(save));
    _set_state(SessionState::saving);
}

void RecordingSession::recover(const std::vector<RecoveryManifest>& manifests,
    const QString& folder, int fallback_bitrate_kbps)
{
    // Mixed and saved exactly as a normal stop would, with the format each was made for.
    for (const RecoveryManifest& manifest : manifests) {
        QueuedSave job;
        // Named by its own start, as it would have been had it been stopped then.
        const QDateTime named = manifest.start_time.isValid() ? manifest.start_time.toLocalTime()
                                                              : app_clock().local_now();
        job.request = spool_save_request(manifest, folder, named, fallback_bitrate_kbps);
        save(std::move(job));
    }
}

void RecordingSession::retry_in(const QString& folder)
{
    m_saves->retry_in(folder, app_clock().local_now());
    if (!is_recording())
        _set_state(SessionState::saving);
}

bool RecordingSession::is_scanning_recoveries() const
{
    return m_recovery_jobs && m_recovery_jobs->is_busy();
}

RecoveryJobs* RecordingSession::recovery_jobs()
{
    if (!m_recovery_jobs)
        m_recovery_jobs = new RecoveryJobs(this);
    return m_recovery_jobs;
}

void RecordingSession::_on_save_finished(const SaveOutcome& outcome, const QueuedSave& save)
{
    emit saved(outcome, save);
}

void RecordingSession::_on_drained()
{
    if (m_state == SessionState::saving)
        _set_state(SessionState::idle);
    _queue_waiting_recoveries();
    if (!m_saves->is_saving())
        emit drained();
}

void RecordingSession::_queue_waiting_recoveries()
{
    if (m_waiting_recoveries.empty() || is_recording() || m_state == SessionState::stopping)
        return;
    std::vector<QueuedSave> waiting;
    waiting.swap(m_waiting_recoveries);
    for (QueuedSave& s : waiting)
        m_saves->enqueue(std::move(s));
    _set_state(SessionState::saving);
}
