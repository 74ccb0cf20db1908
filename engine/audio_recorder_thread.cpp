#include "engine/audio_recorder_thread.h"

#include "core/app_constants.h"
#include "core/clock.h"
#include "core/file_io.h"
#include "core/program_locations.h"
#include "engine/capture_checks.h"
#include "engine/device_rules.h"
#include "engine/device_table.h"
#include "engine/recovery_manifest.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace {

// Translated where it is used: a constant is made before any translator is installed.
const char* const NO_DEVICE_MESSAGE
    = QT_TRANSLATE_NOOP("AudioRecorderThread", "没有可用的输入设备，请检查设备选择和连接");

struct SpoolError {
    QString message;
};

} // namespace

QString recording_error_text(const QString& reason)
{
    return QCoreApplication::translate("AudioRecorderThread", "录音错误: %1").arg(reason);
}

AudioRecorderThread::AudioRecorderThread(QList<int> device_indices_, int sample_rate_,
    int channels_, QMap<int, int> device_volumes_, QObject* parent, CaptureTuning tuning)
    : QThread(parent)
    , _flags(new CallbackFlags)
    , device_indices(std::move(device_indices_))
    , sample_rate(sample_rate_)
    , channels(channels_)
    , device_volumes(std::move(device_volumes_))
    , is_running(_flags->running)
    , is_paused(_flags->paused)
    , _tuning(tuning)
{
    // Two callbacks must never write one file: a repeated device is recorded once.
    for (int dev_idx : device_indices) {
        if (!_find_unit(dev_idx))
            _units.push_back(
                std::make_unique<CaptureUnit>(dev_idx, device_volumes.value(dev_idx, 100)));
    }
}

AudioRecorderThread::~AudioRecorderThread()
{
    // stop() may have given up after STOP_TIMEOUT_MS; destroying a QThread whose body still runs
    // would abort the process, and the streams still point into this object.
    if (isRunning()) {
        is_running = false;
        wait();
    }
    if (_abandoned_any) {
        // A stream that never stopped may still call back: the units (its state, the meter it
        // publishes to and the volume it reads) and the flags stay allocated for the life of the
        // process.
        for (auto& unit : _units)
            (void)unit.release();
        return;
    }
    delete _flags;
}

bool AudioRecorderThread::_is_wasapi_device(int dev_idx) { return is_wasapi_device(dev_idx); }

bool AudioRecorderThread::_is_loopback_device(int dev_idx) { return is_loopback_device(dev_idx); }

int AudioRecorderThread::_get_output_device_samplerate(int loopback_dev_idx)
{
    return output_device_samplerate(loopback_dev_idx);
}

int AudioRecorderThread::_get_supported_sample_rate(int dev_idx, int channels_) const
{
    return supported_sample_rate(dev_idx, channels_, sample_rate);
}

void AudioRecorderThread::start(std::int64_t origin_ns)
{
    {
        QMutexLocker lock(&_timeline_mutex);
        _timeline = Timeline();
        _stop_asked_ns = 0;
        const std::int64_t now = app_clock().steady_ns();
        _timeline.start_ns = origin_ns > 0 && origin_ns < now ? origin_ns : now;
        _progress->set_timeline(_timeline);
    }
    {
        QMutexLocker lock(&_units_mutex);
        _joins_open = true;
    }
    // Raised before the thread exists, so a stop() that comes before run() begins is kept.
    is_running = true;
    QThread::start();
}

void AudioRecorderThread::stop()
{
    request_stop();
    wait(STOP_TIMEOUT_MS);
}

void AudioRecorderThread::request_stop(std::optional<double> active_limit)
{
    {
        QMutexLocker lock(&_timeline_mutex);
        if (_timeline.valid() && _timeline.end_ns == 0) {
            std::int64_t end = app_clock().steady_ns();
            _stop_asked_ns = end;
            if (active_limit && _timeline.active_seconds(end) > *active_limit)
                end = _timeline.time_at_active(*active_limit);
            _timeline.end_ns = std::max(end, _timeline.start_ns);
            _progress->set_timeline(_timeline);
        }
    }
    {
        QMutexLocker lock(&_units_mutex);
        _joins_open = false;
    }
    is_running = false;
}

void AudioRecorderThread::source_removed(
    const QString& source_name, std::uint32_t source_index, qint64 at_ns)
{
    ServerNews news;
    news.kind = ServerNews::Kind::source_removed;
    news.source_name = source_name;
    news.source = source_index;
    news.at_ns = at_ns;
    _post_news(std::move(news));
}

void AudioRecorderThread::stream_on_source(std::uint32_t stream, std::uint32_t source, qint64 at_ns)
{
    ServerNews news;
    news.kind = ServerNews::Kind::stream_on;
    news.stream = stream;
    news.source = source;
    news.at_ns = at_ns;
    _post_news(std::move(news));
}

void AudioRecorderThread::stream_removed(std::uint32_t stream, qint64 at_ns)
{
    ServerNews news;
    news.kind = ServerNews::Kind::stream_removed;
    news.stream = stream;
    news.at_ns = at_ns;
    _post_news(std::move(news));
}

void AudioRecorderThread::_post_news(ServerNews news)
{
    QMutexLocker lock(&_news_mutex);
    _server_news.push_back(std::move(news));
}

void AudioRecorderThread::_take_server_news()
{
    std::vector<ServerNews> news;
    {
        QMutexLocker lock(&_news_mutex);
        news.swap(_server_news);
    }
    // News that came while the streams opened is read against what the listings found then:
    // a stream that moved before the listing that found it is still told by its first news.
    for (const ServerNews& n : news) {
        std::vector<int> gone;
        switch (n.kind) {
        case ServerNews::Kind::source_removed: {
            // A device opened by the source's own name records it, whatever its stream did.
            const std::optional<QString> device_string = pulse_device_string(n.source_name);
            for (const StreamEntry& e : streams) {
                const DeviceClass& cls = e.device->device_class();
                if (device_string && cls.info && cls.info->deviceString == *device_string)
                    gone.push_back(e.device->dev_idx);
            }
            const std::vector<int> took = _server_streams.source_removed(n.source);
            gone.insert(gone.end(), took.begin(), took.end());
            break;
        }
        case ServerNews::Kind::stream_on:
            if (const std::optional<int> owner = _server_streams.stream_on(n.stream, n.source))
                gone.push_back(*owner);
            break;
        case ServerNews::Kind::stream_removed:
            _server_streams.stream_removed(n.stream);
            break;
        }
        for (int dev_idx : gone)
            _mark_gone(dev_idx, n.at_ns);
    }
}

void AudioRecorderThread::_mark_gone(int dev_idx, qint64 at_ns)
{
    for (const StreamEntry& e : streams) {
        CaptureUnit& unit = *e.device;
        if (unit.dev_idx == dev_idx && unit.gone_ns() == 0)
            unit.mark_gone(at_ns - GONE_MARGIN_NS);
    }
}

bool AudioRecorderThread::_followed(CaptureUnit& unit, const std::function<bool()>& step)
{
    std::lock_guard<std::mutex> opening(CaptureUnit::stream_openings());
    _list_server_streams(ServerStreamMap::NOBODY);
    const bool done = step();
    _list_server_streams(unit.dev_idx);
    return done;
}

void AudioRecorderThread::_list_server_streams(int owner)
{
    if (!_stream_lister)
        return;
    const std::optional<std::vector<ServerStream>> listed = _stream_lister->list();
    if (listed)
        _server_streams.listed(*listed, owner);
    else
        _stream_lister.reset(); // not asked again in this recording: one wait is all it costs
}

Timeline AudioRecorderThread::timeline() const
{
    QMutexLocker lock(&_timeline_mutex);
    return _timeline;
}

void AudioRecorderThread::set_output_format(
    const QString& format_key, int bit_rate, bool separate_tracks)
{
    _format_key = format_key;
    _bit_rate = bit_rate;
    _separate_tracks = separate_tracks;
}

void AudioRecorderThread::set_mic_cleaning(bool echo_cancel, bool noise_suppress)
{
    _echo_cancel = echo_cancel;
    _noise_suppress = noise_suppress;
}

QString AudioRecorderThread::manifest_path() const
{
    QMutexLocker lock(&_report_mutex);
    return _manifest_path;
}

CaptureReport AudioRecorderThread::capture_report() const
{
    QMutexLocker lock(&_report_mutex);
    return _report;
}

void AudioRecorderThread::pause(std::int64_t at_ns)
{
    {
        QMutexLocker lock(&_timeline_mutex);
        const bool open = !_timeline.pauses.empty() && _timeline.pauses.back().end_ns == 0;
        const std::int64_t now = app_clock().steady_ns();
        const std::int64_t from
            = at_ns > 0 && at_ns < now ? std::max(at_ns, _timeline.start_ns) : now;
        if (_timeline.valid() && _timeline.end_ns == 0 && !open)
            _timeline.pauses.push_back({ from, 0 });
        _progress->set_timeline(_timeline);
    }
    is_paused = true;
    ++_timeline_changes;
}

void AudioRecorderThread::resume()
{
    {
        QMutexLocker lock(&_timeline_mutex);
        if (!_timeline.pauses.empty() && _timeline.pauses.back().end_ns == 0)
            _timeline.pauses.back().end_ns
                = std::max(app_clock().steady_ns(), _timeline.pauses.back().start_ns);
        _progress->set_timeline(_timeline);
    }
    is_paused = false;
    ++_timeline_changes;
}

int AudioRecorderThread::get_actual_sample_rate() const
{
    return _actual_stream_rate.value_or(sample_rate);
}

CaptureUnit* AudioRecorderThread::_find_unit(int dev_idx) const
{
    QMutexLocker lock(&_units_mutex);
    for (const auto& unit : _units) {
        if (unit->dev_idx == dev_idx)
            return unit.get();
    }
    return nullptr;
}

CaptureUnit* AudioRecorderThread::_unit(int dev_idx) const
{
    for (CaptureUnit* unit : _recording) {
        if (unit->dev_idx == dev_idx)
            return unit;
    }
    return nullptr;
}

LevelMeter* AudioRecorderThread::level_meter(int dev_idx) const
{
    const CaptureUnit* unit = _find_unit(dev_idx);
    return unit ? unit->meter() : nullptr;
}

void AudioRecorderThread::set_volume(int dev_idx, int percent)
{
    if (CaptureUnit* unit = _find_unit(dev_idx))
        unit->set_volume(percent);
}

int AudioRecorderThread::volume(int dev_idx) const
{
    const CaptureUnit* unit = _find_unit(dev_idx);
    return unit ? unit->volume() : 100;
}

QList<int> AudioRecorderThread::recorded_devices() const
{
    QMutexLocker lock(&_units_mutex);
    QList<int> out;
    for (const auto& unit : _units)
        out.append(unit->dev_idx);
    return out;
}

bool AudioRecorderThread::add_device(int dev_idx, int volume_percent)
{
    QMutexLocker lock(&_units_mutex);
    if (!_joins_open || !is_running.load())
        return false;
    for (const auto& unit : _units) {
        if (unit->dev_idx == dev_idx)
            return false;
    }
    // Made here, so that the window finds its meter and volume at once; the worker's next step
    // opens it.
    _units.push_back(std::make_unique<CaptureUnit>(dev_idx, volume_percent));
    _joining.push_back(_units.back().get());
    return true;
}

CaptureUnit::OpenRequest AudioRecorderThread::_open_request() const
{
    CaptureUnit::OpenRequest request;
    // Every channel, so that a stereo source is spooled as stereo whatever the output: a mono
    // file is made of the pair at the end.
    request.channels = CaptureUnit::MOST_CHANNELS;
    request.sample_rate = sample_rate;
    request.running = &_flags->running;
    request.paused = &_flags->paused;
    request.gone_text = QCoreApplication::translate("AudioRecorderThread", "设备已不存在");
    request.not_input_text = QCoreApplication::translate("AudioRecorderThread", "不是输入设备");
    request.no_rate_text = QCoreApplication::translate("AudioRecorderThread", "不支持所需的采样率");
    return request;
}

void AudioRecorderThread::_enter_started(CaptureUnit& unit)
{
    unit.last_callback_ns = app_clock().steady_ns();
    streams.push_back({ unit.stream(), unit.channels(), unit.rate(),
        static_cast<double>(unit.volume()) / 100.0, &unit });
    _dev_sr[unit.dev_idx] = unit.rate();
}

void AudioRecorderThread::_reset_for_run()
{
    streams.clear();
    _dev_files.clear();
    _dev_paths.clear();
    _dev_sr.clear();
    _recording.clear();
    _server_streams = ServerStreamMap();
    _spool_failed = false;
    _all_lost_sent = false;
    _output_changes_seen = audio_backend().default_output_changes();
    _removal_reported = false;
    _manifest_failure_reported = false;
    _manifest_written = false;
    _manifest_known_until_ns = 0;
    {
        QMutexLocker lock(&_report_mutex);
        _report = CaptureReport();
        _manifest_path.clear();
    }
    // Each device is classified here, once; every later step reads its unit.
    {
        QMutexLocker lock(&_units_mutex);
        for (const auto& unit : _units)
            _recording.push_back(unit.get());
        _joining.clear();
    }
    for (CaptureUnit* unit : _recording) {
        unit->classify(
            QCoreApplication::translate("AudioRecorderThread", "设备 %1").arg(unit->dev_idx));
        unit->lost = false;
        unit->dropped_reported = false;
        unit->seen_callbacks = 0;
    }
}

QString AudioRecorderThread::_checked_spool_folder() const
{
    const QString folder = temp_dir();
    // Checked first: QDir of an empty or relative path would put the spool files into the
    // working directory.
    const QString refusal = spool_folder_problem(folder);
    if (!refusal.isEmpty())
        throw SpoolError { refusal };
    // The temporary folder is shared: the files go into a folder of ours in it, which nobody
    // else can enter.
    QString error;
    const QString own = private_temp_dir(folder, &error);
    if (own.isEmpty())
        throw SpoolError { error };
    return own;
}

void AudioRecorderThread::_create_spool_files()
{
    // Every spool file exists before the first stream opens, so no callback ever looks for a
    // file that is still being made.
    for (CaptureUnit* unit : _recording) {
        const auto ms = static_cast<qint64>(app_clock().wall_seconds() * 1000.0);
        QString error;
        if (!unit->create_files(_spool_folder, ms, &error, _tuning.spool_name_part))
            throw SpoolError { error };
        if (unit->timing_refused())
            emit timing_unavailable(unit->name());
        _dev_files[unit->dev_idx] = unit->spool();
        _dev_paths.emplace_back(unit->dev_idx, unit->spool_path());
    }
}

void AudioRecorderThread::_open_and_start_devices()
{
    // Every stream is opened (its format checked) before any starts, and then they start back
    // to back, so that the devices begin as nearly together as the system allows.
    const CaptureUnit::OpenRequest request = _open_request();
    _stream_lister = audio_backend().server_stream_lister();
    for (CaptureUnit* unit : _recording)
        _followed(*unit, [unit, &request] { return unit->open(request); });
    auto start_opened = [this] {
        for (CaptureUnit* unit : _recording) {
            if (!unit->started() && _followed(*unit, [unit] { return unit->start(); }))
                _enter_started(*unit);
        }
    };
    const bool unopened = std::any_of(
        _recording.begin(), _recording.end(), [](const CaptureUnit* u) { return !u->state(); });
    if (unopened && _tuning.release_devices) {
        // A device held by another stream of ours (a listening one, still stopping) is tried
        // again once that lets go. The others do not wait for it: they start now, and the time
        // line puts the late one in its place.
        start_opened();
        _tuning.release_devices();
        for (CaptureUnit* unit : _recording) {
            if (!unit->state())
                _followed(*unit, [unit, &request] { return unit->open(request); });
        }
    }
    start_opened();
}

void AudioRecorderThread::_report_no_device()
{
    // Every ticked device is accounted for: one that did not open is named, with why.
    QStringList unopened;
    for (const CaptureUnit* unit : _recording)
        unopened << QStringLiteral("%1: %2").arg(unit->name(), unit->open_error());
    const QString no_device = QCoreApplication::translate("AudioRecorderThread", NO_DEVICE_MESSAGE);
    emit error_signal(unopened.isEmpty()
            ? no_device
            : no_device + QLatin1Char('\n') + unopened.join(QLatin1Char('\n')));
}

void AudioRecorderThread::_report_unopened(CaptureUnit& unit)
{
    {
        QMutexLocker lock(&_report_mutex);
        _report.unopened_devices.append(unit.name());
    }
    emit device_open_failed(unit.name(), unit.open_error());
}

void AudioRecorderThread::_begin_recording(qint64 start_ms)
{
    for (CaptureUnit* unit : _recording) {
        if (!unit->started())
            _report_unopened(*unit);
    }
    // The file has the rate chosen, whatever rates the devices opened at: the mix brings every
    // track to it.
    _actual_stream_rate = sample_rate > 0 ? sample_rate : streams.front().sr;
    // A name that cannot be written is given up for another; the recording goes on without one
    // if none can be, and the owner says so.
    bool written = false;
    for (int attempt = 0; attempt < 3 && !written; ++attempt)
        written = _write_manifest(
            QDir(_spool_folder)
                .filePath(manifest_file_name(start_ms, QCoreApplication::applicationPid())));
    if (!written)
        _report_manifest_failure();
    _progress->set_started(finished_recording());
    emit streams_opened(*_actual_stream_rate);
}

void AudioRecorderThread::_capture_loop()
{
    while (is_running.load()) {
        QThread::msleep(STEP_MS);
        _take_joins();
        _check_spool_files();
        _drain_rings();
        _check_streams();
        _note_timeline_changes();
    }
    _close_joins();
}

void AudioRecorderThread::_take_joins()
{
    std::vector<CaptureUnit*> joining;
    {
        QMutexLocker lock(&_units_mutex);
        joining.swap(_joining);
    }
    if (joining.empty())
        return;
    const CaptureUnit::OpenRequest request = _open_request();
    for (CaptureUnit* unit : joining) {
        unit->classify(
            QCoreApplication::translate("AudioRecorderThread", "设备 %1").arg(unit->dev_idx));
        const auto ms = static_cast<qint64>(app_clock().wall_seconds() * 1000.0);
        QString error;
        // Without a spool file it could keep nothing: it is named with why, as one that did
        // not open, and is no part of the recording.
        if (_spool_failed
            || !unit->create_files(_spool_folder, ms, &error, _tuning.spool_name_part)) {
            qWarning("%s", qUtf8Printable(error));
            QMutexLocker lock(&_report_mutex);
            _report.unopened_devices.append(unit->name());
            lock.unlock();
            emit device_open_failed(unit->name(), error);
            continue;
        }
        if (unit->timing_refused())
            emit timing_unavailable(unit->name());
        _recording.push_back(unit);
        _dev_files[unit->dev_idx] = unit->spool();
        _dev_paths.emplace_back(unit->dev_idx, unit->spool_path());
        if (_followed(*unit, [unit, &request] { return unit->open(request); })
            && _followed(*unit, [unit] { return unit->start(); }))
            _enter_started(*unit);
        else
            _report_unopened(*unit);
    }
    // A crash from here on recovers the joined devices' tracks too; a live save that begins
    // from now on follows them.
    _rewrite_manifest();
    _progress->set_started(finished_recording());
}

void AudioRecorderThread::_close_joins()
{
    QMutexLocker lock(&_units_mutex);
    _joins_open = false;
    _joining.clear();
}

void AudioRecorderThread::_finish_run()
{
    _close_joins();
    // A device opened but never started (the start failed early) is closed here.
    for (CaptureUnit* unit : _recording)
        unit->close_unstarted();
    _stop_streams();
    _stream_lister.reset();
    // What the callbacks queued before their streams stopped is still in the rings.
    _drain_rings();
    _close_spool_files();
}

void AudioRecorderThread::run()
{
    _reset_for_run();
    bool started = false;
    try {
        _spool_folder = _checked_spool_folder();
        const auto start_ms = static_cast<qint64>(app_clock().wall_seconds() * 1000.0);
        _start_time = app_clock().local_now();
        _create_spool_files();
        _open_and_start_devices();
        if (streams.empty()) {
            _report_no_device();
        } else {
            _begin_recording(start_ms);
            started = true;
            _capture_loop();
            _linger_after_stop();
        }
    } catch (const SpoolError& e) {
        emit error_signal(recording_error_text(e.message));
    } catch (const std::exception& e) {
        emit error_signal(recording_error_text(QString::fromLocal8Bit(e.what())));
    } catch (...) {
        emit error_signal(
            recording_error_text(QCoreApplication::translate("AudioRecorderThread", "未知错误")));
    }
    // Said after the error itself, so that the owner shows the reason and can drop the
    // recording that never began.
    if (!started)
        emit start_failed();
    _finish_run();
}

Recording AudioRecorderThread::finished_recording() const
{
    Recording r;
    r.timeline = timeline();
    {
        QMutexLocker lock(&_report_mutex);
        r.manifest_path = _manifest_path;
    }
    r.start_time = _start_time;
    r.format = _format_key;
    r.channels = channels == 2 ? 2 : 1;
    r.bit_rate = _bit_rate;
    r.sample_rate = get_actual_sample_rate();
    r.separate_tracks = _separate_tracks;
    r.echo_cancel = _echo_cancel;
    r.noise_suppress = _noise_suppress;
    for (const auto& [dev_idx, path] : _dev_paths) {
        RecordedTrack t;
        t.dev_idx = dev_idx;
        t.spool_path = path;
        t.rate = _dev_sr.value(dev_idx, r.sample_rate);
        t.volume = device_volumes.value(dev_idx, 100);
        if (const CaptureUnit* unit = _unit(dev_idx)) {
            t.volume = unit->start_volume;
            if (unit->has_timing())
                t.timing_path = timing_path_for(path);
            t.channels = unit->spool_channels();
            // A device whose stream never opened has no name in the recording: it gave nothing.
            if (unit->state())
                t.name = unit->name();
            t.lost = unit->lost;
            t.computer_sound = unit->device_class().computer_sound;
        }
        r.tracks.push_back(t);
    }
    return r;
}

std::vector<MixTrack> AudioRecorderThread::spooled_tracks() const
{
    return finished_recording().mix_tracks();
}

void AudioRecorderThread::_report_manifest_failure()
{
    if (_manifest_failure_reported)
        return;
    _manifest_failure_reported = true;
    emit manifest_failed();
}

bool AudioRecorderThread::_write_manifest(const QString& path)
{
    RecoveryManifest m;
    static_cast<Recording&>(m) = finished_recording();
    m.manifest_path = path;
    m.program_version = APP_VERSION;
    m.pid = QCoreApplication::applicationPid();
    m.boot_id = current_boot_id();
    m.process_start = process_start_time(m.pid);
    if (m.timeline.valid() && m.timeline.end_ns == 0) {
        m.timeline.known_until_ns = std::max(app_clock().steady_ns(), m.timeline.start_ns);
        _manifest_known_until_ns = m.timeline.known_until_ns;
    }
    QString error;
    // Without it only a crash loses more; the recording itself goes on.
    if (!write_recovery_manifest(m, &error)) {
        qWarning("%s", qUtf8Printable(error));
        return false;
    }
    _manifest_written = true;
    QMutexLocker lock(&_report_mutex);
    _manifest_path = m.manifest_path;
    return true;
}

void AudioRecorderThread::_report_cut(const QString& reason, bool write_failed)
{
    QMutexLocker lock(&_report_mutex);
    if (_report.cut_short)
        return;
    _report.cut_short = true;
    _report.write_failed = write_failed;
    _report.cut_short_reason = reason;
}

void AudioRecorderThread::_rewrite_manifest()
{
    if (_manifest_written && !_write_manifest(manifest_path()))
        _report_manifest_failure();
}

bool AudioRecorderThread::_replace_spool_file(CaptureUnit& unit)
{
    QString error;
    if (!unit.replace_files(&error)) {
        _spool_failed = true;
        const QString reason = QCoreApplication::translate(
            "AudioRecorderThread", "录音临时文件被删除且无法重建，录音已自动停止：%1")
                                   .arg(error);
        _report_cut(reason, true);
        emit capture_failed(reason);
        return false;
    }
    for (auto& entry : _dev_paths) {
        if (entry.first == unit.dev_idx)
            entry.second = unit.spool_path();
    }
    return true;
}

void AudioRecorderThread::_check_spool_files()
{
    if (_spool_failed)
        return;
    bool removed = false;
    for (CaptureUnit* unit : _recording) {
        if (!unit->files_removed())
            continue;
        removed = true;
        if (!_replace_spool_file(*unit))
            return;
    }
    const QString manifest = manifest_path();
    if (_manifest_written && (removed || recording_file_owner(manifest) == FileOwner::missing)) {
        removed = true;
        // Names the new spool files; a crash from here on still finds the recording.
        if (!_write_manifest(manifest))
            _report_manifest_failure();
    }
    if (removed && !_removal_reported) {
        _removal_reported = true;
        emit spool_files_removed();
    }
}

void AudioRecorderThread::_drain_rings()
{
    const std::int64_t began_ns = app_clock().steady_ns();
    const Timeline timeline = this->timeline();
    for (CaptureUnit* unit : _recording) {
        const SpoolFile* failed = unit->drain(timeline, _spool_failed);
        if (!failed)
            continue;
        _spool_failed = true;
        const QString path = native_path(
            failed == unit->spool() ? unit->spool_path() : timing_path_for(unit->spool_path()));
        const QString reason = failed->error_number() == ENOSPC
            ? QCoreApplication::translate("AudioRecorderThread",
                "磁盘空间不足，录音已自动停止：无法写入录音临时文件 %1（%2）")
                  .arg(path, failed->error_string())
            : QCoreApplication::translate(
                "AudioRecorderThread", "录音临时文件写入失败，录音已自动停止：%1（%2）")
                  .arg(path, failed->error_string());
        _report_cut(reason, true);
        emit capture_failed(reason);
    }
    // A callback that read the clock just before this pass began may push its stamp only after
    // the pass has looked; the mark of a vanished source comes a moment after its time. Both
    // lie well within the margin.
    if (!_spool_failed)
        _progress->set_stamps_known_ns(began_ns - STAMPS_KNOWN_MARGIN_NS);
}

void AudioRecorderThread::_check_streams()
{
    AudioBackend& backend = audio_backend();
    _take_server_news();
    int live = 0;
    bool newly_lost = false;
    // On the program's clock, so that a test can make a stream fall silent without waiting.
    const std::int64_t now_ns = app_clock().steady_ns();
    const std::int64_t silent_limit_ns = std::int64_t(_tuning.silent_loss_ms) * 1'000'000;
    for (const StreamEntry& e : streams) {
        CaptureUnit& unit = *e.device;
        const quint64 seen = unit.state()->callbacks.load(std::memory_order_relaxed);
        if (seen != unit.seen_callbacks) {
            unit.seen_callbacks = seen;
            unit.last_callback_ns = now_ns;
        }
        const bool fell_silent = !unit.device_class().may_fall_silent()
            && now_ns - unit.last_callback_ns >= silent_limit_ns;
        if (!unit.lost
            && (fell_silent || unit.gone_ns() != 0 || !backend.is_stream_active(e.stream))) {
            unit.lost = true;
            {
                QMutexLocker lock(&_report_mutex);
                _report.lost_devices.append(unit.name());
            }
            newly_lost = true;
            emit device_lost(unit.name(), unit.dev_idx);
        }
        if (!unit.dropped_reported
            && unit.state()->dropped_blocks.load(std::memory_order_relaxed) > 0) {
            unit.dropped_reported = true;
            emit audio_dropped(unit.name());
        }
        live += unit.lost ? 0 : 1;
    }
    // A capture of the computer's sound stays with the output device it opened; whoever
    // listens to another one now should know that it is not recorded.
    const std::uint64_t output_changes = backend.default_output_changes();
    if (output_changes != _output_changes_seen) {
        _output_changes_seen = output_changes;
        QStringList names;
        for (const StreamEntry& e : streams) {
            if (!e.device->lost && e.device->device_class().computer_sound)
                names << e.device->name();
        }
        if (!names.isEmpty())
            emit default_output_changed(names);
    }
    // Written again (atomically) so that a crash from here on recovers the mix at the length
    // the live devices give it, not cut at the lost one's end.
    if (newly_lost)
        _rewrite_manifest();
    if (live == 0 && !streams.empty() && !_all_lost_sent) {
        _all_lost_sent = true;
        emit all_devices_lost();
    }
}

void AudioRecorderThread::_stop_streams()
{
    AudioBackend* backend = &audio_backend();
    // A sound server that never answers costs this worker STREAM_STOP_TIMEOUT_MS and no more.
    std::vector<AudioStreamHandle> handles;
    for (const StreamEntry& entry : streams)
        handles.push_back(entry.stream);
    const std::vector<bool> stopped = stop_streams_within(backend, handles, STREAM_STOP_TIMEOUT_MS);

    // Every stream is stopped before any is closed. One that did not stop is never closed and
    // its callback state is never freed: its callback may still be running.
    CaptureReport found;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        CaptureUnit& unit = *streams[i].device;
        unit.finish_stream(stopped[i]);
        if (!stopped[i]) {
            _abandoned_any = true;
            found.unresponsive_devices.append(unit.name());
        }
        const CallbackState& state = *unit.state();
        const quint64 dropped = state.dropped_blocks.load();
        if (dropped > 0)
            found.dropped.push_back({ unit.name(), dropped,
                static_cast<double>(state.dropped_frames.load()) / std::max(streams[i].sr, 1) });
    }
    streams.clear();
    QMutexLocker lock(&_report_mutex);
    _report.unresponsive_devices = found.unresponsive_devices;
    _report.dropped = found.dropped;
}

void AudioRecorderThread::_close_spool_files()
{
    for (CaptureUnit* unit : _recording) {
        const CaptureUnit::CloseOutcome outcome = unit->close_files();
        if (outcome.closed)
            continue;
        const QString path = native_path(unit->spool_path());
        _report_cut(outcome.flushed
                ? QCoreApplication::translate("AudioRecorderThread", "无法关闭录音临时文件 %1: %2")
                      .arg(path, outcome.error)
                : QCoreApplication::translate("AudioRecorderThread", "无法写入录音临时文件 %1: %2")
                      .arg(path, outcome.error),
            !outcome.flushed);
    }
    _dev_files.clear();
}

void AudioRecorderThread::_note_timeline_changes()
{
    const int changes = _timeline_changes.load();
    // Written again now and then, so that after a crash the recording's span is known.
    const bool due = _manifest_known_until_ns != 0
        && app_clock().steady_ns() - _manifest_known_until_ns >= MANIFEST_REWRITE_NS;
    if (changes == _timeline_written && !due)
        return;
    _timeline_written = changes;
    // A crash during a pause must not bring back what was captured while paused.
    if (_manifest_written && !_write_manifest(manifest_path()))
        _report_manifest_failure();
}

void AudioRecorderThread::_linger_after_stop()
{
    Timeline timeline;
    std::int64_t deadline_ns = 0;
    {
        QMutexLocker lock(&_timeline_mutex);
        timeline = _timeline;
        deadline_ns = _stop_asked_ns + std::int64_t(STOP_LINGER_MS) * 1'000'000;
    }
    if (!timeline.valid() || timeline.end_ns == 0)
        return;
    // Counted on the program's clock from the stop, so that a test lets it run out without
    // waiting; the ticks between the passes are real, and so is the bound on them all.
    const QDeadlineTimer real_bound(_tuning.stop_linger_real_ms);
    const QDeadlineTimer least(STOP_LINGER_LEAST_MS);
    while ((app_clock().steady_ns() < deadline_ns || !least.hasExpired())
        && !real_bound.hasExpired()) {
        _drain_rings();
        bool waiting = false;
        for (const StreamEntry& e : streams) {
            const CaptureUnit& unit = *e.device;
            // Only devices that time their blocks can say when they are done; a lost one never
            // will be.
            const std::int64_t until = unit.captured_until_ns();
            if (!unit.lost && until != 0 && until < timeline.end_ns)
                waiting = true;
        }
        if (!waiting)
            return;
        QThread::msleep(10);
    }
}

std::vector<double> AudioRecorderThread::_resample(
    const std::vector<double>& audio, int orig_sr, int target_sr)
{
    return resample_track(audio, orig_sr, target_sr);
}

PcmBuffer AudioRecorderThread::get_all_data(QString* error)
{
    QString local_error;
    QString* err = error ? error : &local_error;
    err->clear();

    // Nothing is read while a stream callback may still append to a spool file.
    wait();

    const Recording recording = finished_recording();
    const std::vector<MixTrack> tracks = recording.mix_tracks();
    BufferSink sink;
    if (!mix_tracks(
            tracks, get_actual_sample_rate(), channels, sink, {}, err, _tuning.mix_chunk_samples)) {
        // The spool files stay where they are, and so does the record of them.
        *err = QCoreApplication::translate("AudioRecorderThread", "%1；录音临时文件已保留")
                   .arg(*err);
        return {};
    }
    _dev_paths.clear();
    // Only files that gave samples are removed; empty ones never held any audio.
    for (const RecordedTrack& t : recording.tracks) {
        const QFileInfo info(t.spool_path);
        if (sink.data.empty() || !info.isFile() || info.size() < 2)
            continue;
        remove_recording_file(t.spool_path, nullptr);
        if (!t.timing_path.isEmpty())
            remove_recording_file(t.timing_path, nullptr);
    }
    return std::move(sink.data);
}
