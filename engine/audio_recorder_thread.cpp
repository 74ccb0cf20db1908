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
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
    for (int dev_idx : device_indices) {
        _meters.emplace(dev_idx, std::make_unique<LevelMeter>());
        auto live = std::make_unique<LiveVolume>();
        live->percent = device_volumes.value(dev_idx, 100);
        _live_volumes.emplace(dev_idx, std::move(live));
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
        // A stream that never stopped may still call back: its state, the flags it reads and
        // the meter it publishes to stay allocated for the life of the process.
        for (auto& state : _callback_states)
            state.release();
        for (auto& meter : _meters)
            meter.second.release();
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

void AudioRecorderThread::start()
{
    {
        QMutexLocker lock(&_timeline_mutex);
        _timeline = Timeline();
        _timeline.start_ns = app_clock().steady_ns();
        _progress->set_timeline(_timeline);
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
            if (active_limit && _timeline.active_seconds(end) > *active_limit)
                end = _timeline.time_at_active(*active_limit);
            _timeline.end_ns = std::max(end, _timeline.start_ns);
            _progress->set_timeline(_timeline);
        }
    }
    is_running = false;
}

void AudioRecorderThread::source_removed(const QString& source_name, qint64 at_ns)
{
    QMutexLocker lock(&_gone_mutex);
    _gone_sources.emplace_back(source_name, at_ns);
}

void AudioRecorderThread::_take_gone_sources()
{
    std::vector<std::pair<QString, qint64>> gone;
    {
        QMutexLocker lock(&_gone_mutex);
        gone.swap(_gone_sources);
    }
    for (const auto& [name, at_ns] : gone) {
        const std::optional<QString> device_string = pulse_device_string(name);
        for (const StreamEntry& e : streams) {
            DeviceCapture& d = *e.device;
            if (d.gone_ns != 0 || !device_string || !d.cls.info
                || d.cls.info->deviceString != *device_string)
                continue;
            d.gone_ns = at_ns - GONE_MARGIN_NS;
            // Told to the timing file too, so that a recovery cuts the track at the same place.
            BlockStamp cut;
            cut.arrival_ns = d.gone_ns;
            cut.flags = BlockStamp::GONE;
            if (d.timing) {
                unsigned char bytes[STAMP_BYTES];
                encode_stamp(cut, bytes);
                d.timing->append_bytes(bytes, sizeof bytes);
            }
        }
    }
}

Timeline AudioRecorderThread::timeline() const
{
    QMutexLocker lock(&_timeline_mutex);
    return _timeline;
}

void AudioRecorderThread::set_output_format(const QString& format_key, int bit_rate)
{
    _format_key = format_key;
    _bit_rate = bit_rate;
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

void AudioRecorderThread::pause()
{
    {
        QMutexLocker lock(&_timeline_mutex);
        const bool open = !_timeline.pauses.empty() && _timeline.pauses.back().end_ns == 0;
        if (_timeline.valid() && _timeline.end_ns == 0 && !open)
            _timeline.pauses.push_back({ app_clock().steady_ns(), 0 });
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

LevelMeter* AudioRecorderThread::level_meter(int dev_idx) const
{
    const auto it = _meters.find(dev_idx);
    return it == _meters.end() ? nullptr : it->second.get();
}

void AudioRecorderThread::set_volume(int dev_idx, int percent)
{
    const auto it = _live_volumes.find(dev_idx);
    if (it == _live_volumes.end())
        return;
    LiveVolume& live = *it->second;
    // Stored before the state is looked at, while _open_stream publishes the state before it
    // reads the volume again: whichever comes second sees the other's value.
    live.percent.store(percent);
    if (CallbackState* state = live.state.load())
        state->vol.store(percent / 100.0, std::memory_order_relaxed);
}

int AudioRecorderThread::volume(int dev_idx) const
{
    const auto it = _live_volumes.find(dev_idx);
    return it == _live_volumes.end() ? 100 : it->second->percent.load();
}

void AudioRecorderThread::CallbackState::process(
    const float* input, unsigned long frames, const AudioBlockTime& time) noexcept
{
    callbacks.fetch_add(1, std::memory_order_relaxed);
    if (!input || samples.empty() || ch < 1 || !ring || !stamps)
        return;
    std::uint32_t block_flags = 0;
    if (paused->load())
        block_flags |= BlockStamp::PAUSED;
    if (!running->load())
        block_flags |= BlockStamp::STOPPED;
    // A block without a time can only be judged as it arrives: dropped whole while paused or
    // stopping. One with a time goes on to the worker, which cuts at the exact moments.
    if (time.arrival_ns == 0 && block_flags != 0)
        return;
    if (time.input_overflow)
        block_flags |= BlockStamp::OVERFLOW;
    const bool host_time = time.adc_time != 0.0 || time.current_time != 0.0;
    const double block_latency = host_time ? time.current_time - time.adc_time : -1.0;
    const double frame_seconds = rate > 0 ? 1.0 / rate : 0.0;
    bool dropped_any = false;

    // Worked on copies, so the loop touches no memory but the block and the buffer. The volume
    // is read once, so a change never splits a block.
    const double alpha = hp_alpha;
    const double vol_factor = vol.load(std::memory_order_relaxed);
    MicLevelControl gain = level_control;
    double prev_in = hp_prev_in;
    double prev_out = hp_prev_out;
    int16_t* const out = samples.data();
    const std::size_t capacity = samples.size();
    const std::size_t frame_width = static_cast<std::size_t>(ch);

    std::size_t remaining = frames;
    while (remaining > 0) {
        const std::size_t n = remaining < capacity ? remaining : capacity;
        int loudest = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double y
                = filtered_mono(input + i * frame_width, frame_width, alpha, prev_in, prev_out);
            const double v = gain.apply(y, vol_factor);
            // Truncates toward zero, so the most negative value written is -32767.
            out[i] = static_cast<int16_t>(static_cast<int>(v * 32767.0));
            // Beside the filter's chain of dependent steps this comes for free.
            loudest = LevelMeter::louder(loudest, out[i]);
        }
        hp_prev_in = prev_in;
        hp_prev_out = prev_out;
        level_control = gain;
        if (meter)
            meter->publish_loudest(loudest);

        BlockStamp stamp;
        stamp.device_frame = device_frames;
        stamp.arrival_ns = time.arrival_ns;
        // A later piece of a large block began that much later than the block.
        const double offset = static_cast<double>(frames - remaining) * frame_seconds;
        stamp.latency = host_time ? block_latency - offset : -1.0;
        stamp.frames = static_cast<std::uint32_t>(n);
        stamp.flags = block_flags;
        block_flags &= ~static_cast<std::uint32_t>(BlockStamp::OVERFLOW);
        // A full ring means the worker has fallen RING_SECONDS behind: the piece is lost and
        // counted, its stamp keeps its place in time, and the stream carries on. Without room
        // for the stamp the samples could not be paired with it, so they are dropped too.
        const bool room = stamps->has_room();
        if (room && ring->push(out, n)) {
            stamp.flags |= BlockStamp::PUSHED;
        } else {
            stamp.flags |= BlockStamp::DROPPED;
            dropped_any = true;
            dropped_frames.fetch_add(n, std::memory_order_relaxed);
        }
        if (room)
            stamps->push(stamp);
        device_frames += n;
        input += n * frame_width;
        remaining -= n;
    }
    if (dropped_any)
        dropped_blocks.fetch_add(1, std::memory_order_relaxed);
}

void AudioRecorderThread::_callback_trampoline(
    const float* input, unsigned long frames, const AudioBlockTime& time, void* user_data)
{
    static_cast<CallbackState*>(user_data)->process(input, frames, time);
}

AudioRecorderThread::CallbackState* AudioRecorderThread::_make_callback(
    const DeviceCapture& device, int ch, int rate)
{
    auto state = std::make_unique<CallbackState>();
    state->running = &_flags->running;
    state->paused = &_flags->paused;
    state->ch = ch;
    state->vol = volume(device.dev_idx) / 100.0;
    state->level_control = device.level_control(rate);
    // The audio thread must not allocate, so the conversion buffer and the ring are made here.
    const auto block = static_cast<std::size_t>(FRAMES_PER_BUFFER);
    state->samples.resize(block);
    state->ring = std::make_unique<SampleRing>(
        std::max(static_cast<std::size_t>(std::max(rate, 1)) * RING_SECONDS, 4 * block));
    // Room for the stamps of a full ring of blocks an eighth of the callback's size.
    state->stamps = std::make_unique<StampRing>(state->ring->capacity() * 8 / block + 64);
    state->rate = rate;
    state->meter = device.meter;
    _callback_states.push_back(std::move(state));
    return _callback_states.back().get();
}

const AudioRecorderThread::DeviceCapture* AudioRecorderThread::_device(int dev_idx) const
{
    for (const auto& d : _devices) {
        if (d->dev_idx == dev_idx)
            return d.get();
    }
    return nullptr;
}

void AudioRecorderThread::_open_device(DeviceCapture& device)
{
    const std::optional<AudioDeviceInfo>& info = device.cls.info;
    if (!info) {
        device.open_error = QCoreApplication::translate("AudioRecorderThread", "设备已不存在");
        return;
    }
    if (info->maxInputChannels <= 0) {
        device.open_error = QCoreApplication::translate("AudioRecorderThread", "不是输入设备");
        return;
    }
    const int ch = std::min(channels, info->maxInputChannels);
    if (!device.cls.computer_sound) {
        // One rate only: a device that fails to open or start is left out of the recording.
        _open_stream(device, ch, _get_supported_sample_rate(device.dev_idx, ch));
        return;
    }
    // A capture of the computer's sound runs at the rate of what it captures. The first
    // candidate that opens (and later starts) wins; one that fails leaves the next to try.
    device.other_rates = { _get_output_device_samplerate(device.dev_idx), 48000, 44100 };
    device.ch = ch;
    _open_next_rate(device);
    if (!device.opened && device.open_error.isEmpty())
        device.open_error
            = QCoreApplication::translate("AudioRecorderThread", "不支持所需的采样率");
}

void AudioRecorderThread::_open_next_rate(DeviceCapture& device)
{
    AudioBackend& backend = audio_backend();
    while (!device.other_rates.empty() && !device.opened) {
        const int rate = device.other_rates.front();
        device.other_rates.erase(device.other_rates.begin());
        if (backend.is_input_format_supported(device.dev_idx, device.ch, rate))
            _open_stream(device, device.ch, rate);
    }
}

bool AudioRecorderThread::_open_stream(DeviceCapture& device, int ch, int rate)
{
    AudioBackend& backend = audio_backend();
    CallbackState* state = _make_callback(device, ch, rate);
    QString error;
    AudioStreamHandle stream = backend.open_input_stream(
        device.dev_idx, ch, rate, FRAMES_PER_BUFFER, &_callback_trampoline, state, &error);
    if (!stream) {
        device.open_error = error;
        return false;
    }
    device.open_error.clear();
    device.opened = stream;
    device.ch = ch;
    device.state = state;
    // From here on the window's volume changes reach the stream; one made while it opened is
    // taken now.
    const auto live = _live_volumes.find(device.dev_idx);
    if (live != _live_volumes.end()) {
        live->second->state.store(state);
        state->vol.store(live->second->percent.load() / 100.0, std::memory_order_relaxed);
    }
    device.rate = rate;
    return true;
}

void AudioRecorderThread::_start_device(DeviceCapture& device)
{
    AudioBackend& backend = audio_backend();
    while (device.opened) {
        QString error;
        AudioStreamHandle stream = device.opened;
        device.opened = nullptr;
        if (backend.start_stream(stream, &error)) {
            device.last_callback = std::chrono::steady_clock::now();
            streams.push_back(
                { stream, device.ch, device.rate, device.state->vol.load(), &device });
            _dev_sr[device.dev_idx] = device.rate;
            return;
        }
        backend.close_stream(stream);
        device.state = nullptr;
        device.rate = 0;
        device.open_error = error;
        // Late, and alone: the others already run, so this one joins them as soon as it can.
        _open_next_rate(device);
    }
}

void AudioRecorderThread::run()
{
    streams.clear();
    _dev_files.clear();
    _dev_paths.clear();
    _dev_sr.clear();
    // No volume change may reach a state about to be freed.
    for (auto& live : _live_volumes)
        live.second->state = nullptr;
    _devices.clear();
    _callback_states.clear();
    _spool_failed = false;
    _all_lost_sent = false;
    _removal_reported = false;
    _manifest_failure_reported = false;
    _manifest_written = false;
    {
        QMutexLocker lock(&_report_mutex);
        _report = CaptureReport();
        _manifest_path.clear();
    }

    // Two callbacks must never write one file: a repeated device is recorded once. Each device
    // is classified here, once; every later step reads the record.
    for (int dev_idx : device_indices) {
        if (_device(dev_idx))
            continue;
        auto device = std::make_unique<DeviceCapture>();
        device->dev_idx = dev_idx;
        device->cls = classify_device(dev_idx);
        device->name = device->cls.info
            ? device->cls.info->name
            : QCoreApplication::translate("AudioRecorderThread", "设备 %1").arg(dev_idx);
        device->volume = device_volumes.value(dev_idx, 100);
        const auto meter = _meters.find(dev_idx);
        device->meter = meter == _meters.end() ? nullptr : meter->second.get();
        _devices.push_back(std::move(device));
    }

    bool started = false;
    try {
        const QString folder = temp_dir();
        // Checked first: QDir of an empty or relative path would put the spool files into the
        // working directory.
        const QString refusal = spool_folder_problem(folder);
        if (!refusal.isEmpty())
            throw SpoolError { refusal };
        const QDir temp(folder);
        const auto start_ms = static_cast<qint64>(app_clock().wall_seconds() * 1000.0);
        _start_time = app_clock().local_now();
        // Every spool file exists before the first stream opens, so no callback ever looks
        // for a file that is still being made.
        for (const auto& device : _devices) {
            const auto ms = static_cast<qint64>(app_clock().wall_seconds() * 1000.0);
            const QString path
                = temp.filePath(QStringLiteral("rec_dev_%1_%2.pcm").arg(device->dev_idx).arg(ms));
            QString error;
            std::unique_ptr<SpoolFile> file = SpoolFile::create(path, &error);
            if (!file)
                throw SpoolError { error };
            // Listed only now: whatever lies at a name we failed to create is not ours to mix.
            device->file = file.get();
            device->spool_path = path;
            _dev_files[device->dev_idx] = std::move(file);
            _dev_paths.emplace_back(device->dev_idx, path);
            device->timing = _create_timing_file(path);
        }

        // Every stream is opened (its format checked) before any starts, and then they start
        // back to back, so that the devices begin as nearly together as the system allows.
        for (const auto& device : _devices)
            _open_device(*device);
        const bool unopened = std::any_of(
            _devices.begin(), _devices.end(), [](const auto& device) { return !device->state; });
        if (unopened && _tuning.release_devices) {
            // A device held by another stream of ours (a listening one, still stopping) is tried
            // again once that lets go. The others do not wait for it: they start now, and the
            // time line puts the late one in its place.
            for (const auto& device : _devices)
                _start_device(*device);
            _tuning.release_devices();
            for (const auto& device : _devices) {
                if (!device->state)
                    _open_device(*device);
            }
        }
        for (const auto& device : _devices)
            _start_device(*device);

        // Every ticked device is accounted for: one that did not open is named, with why.
        if (streams.empty()) {
            QStringList unopened;
            for (const auto& device : _devices)
                unopened << QStringLiteral("%1: %2").arg(device->name, device->open_error);
            const QString no_device
                = QCoreApplication::translate("AudioRecorderThread", NO_DEVICE_MESSAGE);
            emit error_signal(unopened.isEmpty()
                    ? no_device
                    : no_device + QLatin1Char('\n') + unopened.join(QLatin1Char('\n')));
        } else {
            for (const auto& device : _devices) {
                if (device->state)
                    continue;
                {
                    QMutexLocker lock(&_report_mutex);
                    _report.unopened_devices.append(device->name);
                }
                emit device_open_failed(device->name, device->open_error);
            }
            _actual_stream_rate = streams.front().sr;
            // A name that cannot be written is given up for another; the recording goes on
            // without one if none can be, and the owner says so.
            bool written = false;
            for (int attempt = 0; attempt < 3 && !written; ++attempt)
                written = _write_manifest(QDir(folder).filePath(
                    manifest_file_name(start_ms, QCoreApplication::applicationPid())));
            if (!written)
                _report_manifest_failure();
            started = true;
            _progress->set_started(finished_recording());
            emit streams_opened(*_actual_stream_rate);
            while (is_running.load()) {
                QThread::msleep(STEP_MS);
                _check_spool_files();
                _drain_rings();
                _check_streams();
                _note_timeline_changes();
            }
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

    // A device opened but never started (the start failed early) is closed here.
    for (const auto& device : _devices) {
        if (device->opened) {
            audio_backend().close_stream(device->opened);
            device->opened = nullptr;
        }
    }
    _stop_streams();
    // What the callbacks queued before their streams stopped is still in the rings.
    _drain_rings();
    _close_spool_files();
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
    for (const auto& [dev_idx, path] : _dev_paths) {
        RecordedTrack t;
        t.dev_idx = dev_idx;
        t.spool_path = path;
        t.rate = _dev_sr.value(dev_idx, r.sample_rate);
        t.volume = device_volumes.value(dev_idx, 100);
        if (const DeviceCapture* device = _device(dev_idx)) {
            if (device->timing)
                t.timing_path = timing_path_for(path);
            // A device whose stream never opened has no name in the recording: it gave nothing.
            if (device->state)
                t.name = device->name;
            t.lost = device->lost;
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

bool AudioRecorderThread::_replace_spool_file(DeviceCapture& device)
{
    QString error;
    QString path = device.spool_path;
    const bool spool_gone = device.file->unlinked();
    if (spool_gone) {
        const QDir folder = QFileInfo(device.spool_path).dir();
        auto ms = static_cast<qint64>(app_clock().wall_seconds() * 1000.0);
        do {
            path = folder.filePath(
                QStringLiteral("rec_dev_%1_%2.pcm").arg(device.dev_idx).arg(ms++));
        } while (path == device.spool_path);
    }
    bool moved = !spool_gone || device.file->move_to(path, &error);
    // The timing file always lies at the spool file's name: made again there when it was
    // deleted, and moved along with a spool file that was.
    if (moved && device.timing && (spool_gone || device.timing->unlinked())) {
        const QString old_timing = timing_path_for(device.spool_path);
        moved = device.timing->move_to(timing_path_for(path), &error);
        if (moved && spool_gone && !device.timing->unlinked())
            remove_recording_file(old_timing, nullptr);
    }
    if (!moved) {
        _spool_failed = true;
        const QString reason = QCoreApplication::translate(
            "AudioRecorderThread", "录音临时文件被删除且无法重建，录音已自动停止：%1")
                                   .arg(error);
        _report_cut(reason, true);
        emit capture_failed(reason);
        return false;
    }
    for (auto& entry : _dev_paths) {
        if (entry.first == device.dev_idx)
            entry.second = path;
    }
    device.spool_path = path;
    return true;
}

void AudioRecorderThread::_check_spool_files()
{
    if (_spool_failed)
        return;
    bool removed = false;
    for (const auto& device : _devices) {
        if (!device->file
            || !(device->file->unlinked() || (device->timing && device->timing->unlinked())))
            continue;
        removed = true;
        if (!_replace_spool_file(*device))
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

std::unique_ptr<SpoolFile> AudioRecorderThread::_create_timing_file(const QString& spool_path)
{
    QString error;
    std::unique_ptr<SpoolFile> file = SpoolFile::create(timing_path_for(spool_path), &error);
    unsigned char header[TIMING_HEADER_BYTES];
    encode_timing_header(header);
    if (!file || !file->append_bytes(header, sizeof header)) {
        qWarning("%s", qUtf8Printable(error));
        return nullptr;
    }
    return file;
}

bool AudioRecorderThread::_keeps_block(const BlockStamp& stamp, int rate, const Timeline& timeline)
{
    if (!stamp.timed() || !timeline.valid())
        return !stamp.has(BlockStamp::PAUSED) && !stamp.has(BlockStamp::STOPPED);
    const std::int64_t from = capture_start_ns(stamp, rate);
    return !timeline.outside(from, from + block_length_ns(stamp, rate), CUT_MARGIN_NS);
}

void AudioRecorderThread::_drain_rings()
{
    const std::int64_t began_ns = app_clock().steady_ns();
    const Timeline timeline = this->timeline();
    for (const auto& device : _devices) {
        CallbackState* state = device->state;
        SpoolFile* file = device->file;
        if (!state || !file)
            continue;
        BlockStamp stamp;
        while (state->stamps->pop(&stamp)) {
            if (stamp.timed())
                device->captured_until_ns = std::max(device->captured_until_ns,
                    capture_start_ns(stamp, state->rate) + block_length_ns(stamp, state->rate));
            if (stamp.has(BlockStamp::PUSHED)) {
                // Nothing more can be kept once one file is cut: the mix ends at the shortest
                // track anyway. The samples still leave the ring, which keeps the pairing and
                // the drop counts honest.
                const bool keep = !_spool_failed && _keeps_block(stamp, state->rate, timeline)
                    && !(device->gone_ns != 0
                        && (!stamp.timed()
                            || capture_start_ns(stamp, state->rate) >= device->gone_ns));
                // A failed append leaves its error on the file; the samples still leave the ring.
                state->ring->drain(
                    [file, keep](const int16_t* p, std::size_t n) {
                        if (keep)
                            file->append(p, n);
                        return true;
                    },
                    stamp.frames);
                if (keep && file->error_number() == 0) {
                    stamp.spool_frame = device->spool_frames;
                    stamp.flags |= BlockStamp::WRITTEN;
                    device->spool_frames += stamp.frames;
                }
            }
            if (device->timing && !_spool_failed) {
                unsigned char bytes[STAMP_BYTES];
                encode_stamp(stamp, bytes);
                device->timing->append_bytes(bytes, sizeof bytes);
            }
        }
        if (_spool_failed)
            continue;
        if (file->error_number() == 0)
            file->flush();
        if (device->timing && device->timing->error_number() == 0)
            device->timing->flush();
        const SpoolFile* failed = file->error_number() != 0         ? file
            : device->timing && device->timing->error_number() != 0 ? device->timing.get()
                                                                    : nullptr;
        if (failed) {
            _spool_failed = true;
            const QString path = native_path(
                failed == file ? device->spool_path : timing_path_for(device->spool_path));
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
    }
    // A callback that read the clock just before this pass began may push its stamp only after
    // the pass has looked; the mark of a vanished source comes a moment after its time. Both
    // lie well within the margin.
    if (!_spool_failed)
        _progress->set_stamps_known_ns(began_ns - STAMPS_KNOWN_MARGIN_NS);
}

void AudioRecorderThread::_note_timeline_changes()
{
    const int changes = _timeline_changes.load();
    if (changes == _timeline_written)
        return;
    _timeline_written = changes;
    // A crash during a pause must not bring back what was captured while paused.
    if (_manifest_written && !_write_manifest(manifest_path()))
        _report_manifest_failure();
}

void AudioRecorderThread::_linger_after_stop()
{
    const Timeline timeline = this->timeline();
    if (!timeline.valid() || timeline.end_ns == 0)
        return;
    const auto deadline
        = std::chrono::steady_clock::now() + std::chrono::milliseconds(STOP_LINGER_MS);
    while (std::chrono::steady_clock::now() < deadline) {
        _drain_rings();
        bool waiting = false;
        for (const StreamEntry& e : streams) {
            const DeviceCapture& d = *e.device;
            // Only devices that time their blocks can say when they are done; a lost one never
            // will be.
            if (!d.lost && d.captured_until_ns != 0 && d.captured_until_ns < timeline.end_ns)
                waiting = true;
        }
        if (!waiting)
            return;
        QThread::msleep(10);
    }
}

void AudioRecorderThread::_check_streams()
{
    AudioBackend& backend = audio_backend();
    _take_gone_sources();
    int live = 0;
    bool newly_lost = false;
    const auto now = std::chrono::steady_clock::now();
    const auto silent_limit = std::chrono::milliseconds(_tuning.silent_loss_ms);
    for (const StreamEntry& e : streams) {
        DeviceCapture& d = *e.device;
        const quint64 seen = d.state->callbacks.load(std::memory_order_relaxed);
        if (seen != d.seen_callbacks) {
            d.seen_callbacks = seen;
            d.last_callback = now;
        }
        const bool fell_silent = !d.cls.may_fall_silent() && now - d.last_callback >= silent_limit;
        if (!d.lost && (fell_silent || d.gone_ns != 0 || !backend.is_stream_active(e.stream))) {
            d.lost = true;
            {
                QMutexLocker lock(&_report_mutex);
                _report.lost_devices.append(d.name);
            }
            newly_lost = true;
            emit device_lost(d.name);
        }
        if (!d.dropped_reported && d.state->dropped_blocks.load(std::memory_order_relaxed) > 0) {
            d.dropped_reported = true;
            emit audio_dropped(d.name);
        }
        live += d.lost ? 0 : 1;
    }
    // Written again (atomically) so that a crash from here on recovers the mix at the length
    // the live devices give it, not cut at the lost one's end.
    if (newly_lost && _manifest_written && !_write_manifest(manifest_path()))
        _report_manifest_failure();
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
        const StreamEntry& entry = streams[i];
        if (stopped[i]) {
            backend->close_stream(entry.stream);
        } else {
            _abandoned_any = true;
            found.unresponsive_devices.append(entry.device->name);
        }
        const CallbackState& state = *entry.device->state;
        const quint64 dropped = state.dropped_blocks.load();
        if (dropped > 0)
            found.dropped.push_back({ entry.device->name, dropped,
                static_cast<double>(state.dropped_frames.load()) / std::max(entry.sr, 1) });
    }
    streams.clear();
    QMutexLocker lock(&_report_mutex);
    _report.unresponsive_devices = found.unresponsive_devices;
    _report.dropped = found.dropped;
}

void AudioRecorderThread::_close_spool_files()
{
    for (const auto& device : _devices) {
        SpoolFile* file = device->file;
        if (!file)
            continue;
        const bool failed_before = file->error_number() != 0;
        const bool flushed = failed_before || file->flush();
        const bool closed = file->close();
        device->file = nullptr;
        // Its times only place the samples; a timing file that could not be completed costs
        // their exact place, not the recording.
        if (device->timing)
            device->timing->close();
        if (failed_before || closed)
            continue;
        const QString path = native_path(device->spool_path);
        _report_cut(flushed
                ? QCoreApplication::translate("AudioRecorderThread", "无法关闭录音临时文件 %1: %2")
                      .arg(path, file->error_string())
                : QCoreApplication::translate("AudioRecorderThread", "无法写入录音临时文件 %1: %2")
                      .arg(path, file->error_string()),
            !flushed);
    }
    _dev_files.clear();
}

std::vector<double> AudioRecorderThread::_resample(
    const std::vector<double>& audio, int orig_sr, int target_sr)
{
    return resample_linear(audio, orig_sr, target_sr);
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
