#include "engine/audio_recorder_thread.h"

#include "core/app_constants.h"
#include "core/clock.h"
#include "core/file_io.h"
#include "core/program_locations.h"
#include "engine/capture_checks.h"
#include "engine/device_rules.h"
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

const QString NO_DEVICE_MESSAGE = QStringLiteral("没有可用的输入设备，请检查设备选择和连接");

struct SpoolError {
    QString message;
};

} // namespace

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
    // Raised before the thread exists, so a stop() that comes before run() begins is kept.
    is_running = true;
    QThread::start();
}

void AudioRecorderThread::stop()
{
    is_running = false;
    wait(STOP_TIMEOUT_MS);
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

void AudioRecorderThread::pause() { is_paused = true; }

void AudioRecorderThread::resume() { is_paused = false; }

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

void AudioRecorderThread::CallbackState::process(const float* input, unsigned long frames) noexcept
{
    callbacks.fetch_add(1, std::memory_order_relaxed);
    if (paused->load() || !running->load())
        return;
    if (!input || samples.empty() || ch < 1 || !ring)
        return;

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
    const float channel_count = static_cast<float>(ch);

    std::size_t remaining = frames;
    while (remaining > 0) {
        const std::size_t n = remaining < capacity ? remaining : capacity;
        int loudest = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const float* frame = input + i * frame_width;
            float mono = frame[0];
            if (frame_width > 1) {
                // Averaged in single precision, as the samples arrive.
                for (std::size_t c = 1; c < frame_width; ++c)
                    mono += frame[c];
                mono /= channel_count;
            }
            double x = static_cast<double>(mono);
            // One bad sample from a driver would otherwise poison the filter for the rest of
            // the stream.
            if (!std::isfinite(x))
                x = 0.0;

            const double y = alpha * ((prev_out + x) - prev_in);
            prev_in = x;
            prev_out = y;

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
        // A full ring means the worker has fallen RING_SECONDS behind: the rest of this block is
        // lost and counted, and the stream carries on.
        if (!ring->push(out, n)) {
            dropped_blocks.fetch_add(1, std::memory_order_relaxed);
            dropped_frames.fetch_add(remaining, std::memory_order_relaxed);
            return;
        }
        input += n * frame_width;
        remaining -= n;
    }
}

void AudioRecorderThread::_callback_trampoline(
    const float* input, unsigned long frames, void* user_data)
{
    static_cast<CallbackState*>(user_data)->process(input, frames);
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
        device.open_error = QStringLiteral("设备已不存在");
        return;
    }
    if (info->maxInputChannels <= 0) {
        device.open_error = QStringLiteral("不是输入设备");
        return;
    }
    const int ch = std::min(channels, info->maxInputChannels);
    if (!device.cls.computer_sound) {
        // One rate only: a device that fails to open or start is left out of the recording.
        _open_stream(device, ch, _get_supported_sample_rate(device.dev_idx, ch));
        return;
    }
    // A capture of the computer's sound runs at the rate of what it captures. The first
    // candidate that opens and starts wins; one that fails leaves the next to try.
    AudioBackend& backend = audio_backend();
    for (int rate : { _get_output_device_samplerate(device.dev_idx), 48000, 44100 }) {
        if (backend.is_input_format_supported(device.dev_idx, ch, rate)
            && _open_stream(device, ch, rate))
            return;
    }
    if (device.open_error.isEmpty())
        device.open_error = QStringLiteral("不支持所需的采样率");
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
    if (!backend.start_stream(stream, &error)) {
        backend.close_stream(stream);
        device.open_error = error;
        return false;
    }
    device.open_error.clear();
    device.state = state;
    // From here on the window's volume changes reach the stream; one made while it opened is
    // taken now.
    const auto live = _live_volumes.find(device.dev_idx);
    if (live != _live_volumes.end()) {
        live->second->state.store(state);
        state->vol.store(live->second->percent.load() / 100.0, std::memory_order_relaxed);
    }
    device.rate = rate;
    device.last_callback = std::chrono::steady_clock::now();
    streams.push_back({ stream, ch, rate, state->vol.load(), &device });
    _dev_sr[device.dev_idx] = rate;
    return true;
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
        device->name
            = device->cls.info ? device->cls.info->name : QStringLiteral("设备 %1").arg(dev_idx);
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
        }

        for (const auto& device : _devices)
            _open_device(*device);
        const bool unopened = std::any_of(
            _devices.begin(), _devices.end(), [](const auto& device) { return !device->state; });
        if (unopened && _tuning.release_devices) {
            _tuning.release_devices();
            for (const auto& device : _devices) {
                if (!device->state)
                    _open_device(*device);
            }
        }

        // Every ticked device is accounted for: one that did not open is named, with why.
        if (streams.empty()) {
            QStringList unopened;
            for (const auto& device : _devices)
                unopened << QStringLiteral("%1: %2").arg(device->name, device->open_error);
            emit error_signal(unopened.isEmpty()
                    ? NO_DEVICE_MESSAGE
                    : NO_DEVICE_MESSAGE + QLatin1Char('\n') + unopened.join(QLatin1Char('\n')));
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
            emit streams_opened(*_actual_stream_rate);
            while (is_running.load()) {
                QThread::msleep(STEP_MS);
                _check_spool_files();
                _drain_rings();
                _check_streams();
            }
        }
    } catch (const SpoolError& e) {
        emit error_signal(RECORDING_ERROR_PREFIX + e.message);
    } catch (const std::exception& e) {
        emit error_signal(RECORDING_ERROR_PREFIX + QString::fromLocal8Bit(e.what()));
    } catch (...) {
        emit error_signal(RECORDING_ERROR_PREFIX + QStringLiteral("未知错误"));
    }
    // Said after the error itself, so that the owner shows the reason and can drop the
    // recording that never began.
    if (!started)
        emit start_failed();

    _stop_streams();
    // What the callbacks queued before their streams stopped is still in the rings.
    _drain_rings();
    _close_spool_files();
}

Recording AudioRecorderThread::finished_recording() const
{
    Recording r;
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
    const QDir folder = QFileInfo(device.spool_path).dir();
    auto ms = static_cast<qint64>(app_clock().wall_seconds() * 1000.0);
    QString path;
    do {
        path = folder.filePath(QStringLiteral("rec_dev_%1_%2.pcm").arg(device.dev_idx).arg(ms++));
    } while (path == device.spool_path);
    QString error;
    if (!device.file->move_to(path, &error)) {
        _spool_failed = true;
        const QString reason
            = QStringLiteral("录音临时文件被删除且无法重建，录音已自动停止：%1").arg(error);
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
        if (!device->file || !device->file->unlinked())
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

void AudioRecorderThread::_drain_rings()
{
    for (const auto& device : _devices) {
        CallbackState* state = device->state;
        SpoolFile* file = device->file;
        if (!state || !file)
            continue;
        if (_spool_failed) {
            // Nothing more can be kept once one file is cut: the mix ends at the shortest
            // track anyway. Emptying the rings keeps the drop counts honest.
            state->ring->drain([](const int16_t*, std::size_t) { return true; });
            continue;
        }
        state->ring->drain([file](const int16_t* p, std::size_t n) { return file->append(p, n); });
        if (file->error_number() == 0)
            file->flush();
        if (file->error_number() != 0) {
            _spool_failed = true;
            const QString path = native_path(device->spool_path);
            const QString reason = file->error_number() == ENOSPC
                ? QStringLiteral("磁盘空间不足，录音已自动停止：无法写入录音临时文件 %1（%2）")
                      .arg(path, file->error_string())
                : QStringLiteral("录音临时文件写入失败，录音已自动停止：%1（%2）")
                      .arg(path, file->error_string());
            _report_cut(reason, true);
            emit capture_failed(reason);
        }
    }
}

void AudioRecorderThread::_check_streams()
{
    AudioBackend& backend = audio_backend();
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
        if (!d.lost && (fell_silent || !backend.is_stream_active(e.stream))) {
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

namespace {

struct StopCall {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
};

} // namespace

void AudioRecorderThread::_stop_streams()
{
    AudioBackend* backend = &audio_backend();
    // Each stop runs on a thread of its own, so a sound server that never answers costs this
    // worker STREAM_STOP_TIMEOUT_MS and no more. The helper owns nothing of the worker's.
    std::vector<std::shared_ptr<StopCall>> calls;
    for (const StreamEntry& entry : streams) {
        auto call = std::make_shared<StopCall>();
        AudioStreamHandle stream = entry.stream;
        auto body = [backend, stream, call] {
            backend->stop_stream(stream);
            std::lock_guard<std::mutex> lock(call->mutex);
            call->done = true;
            call->done_cv.notify_all();
        };
        try {
            std::thread(body).detach();
        } catch (const std::system_error&) {
            body();
        }
        calls.push_back(std::move(call));
    }
    const auto deadline
        = std::chrono::steady_clock::now() + std::chrono::milliseconds(STREAM_STOP_TIMEOUT_MS);
    std::vector<bool> stopped;
    for (const auto& call : calls) {
        std::unique_lock<std::mutex> lock(call->mutex);
        stopped.push_back(call->done_cv.wait_until(lock, deadline, [&call] { return call->done; }));
    }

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
        if (failed_before || closed)
            continue;
        const QString path = native_path(device->spool_path);
        _report_cut(flushed
                ? QStringLiteral("无法关闭录音临时文件 %1: %2").arg(path, file->error_string())
                : QStringLiteral("无法写入录音临时文件 %1: %2").arg(path, file->error_string()),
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

    const std::vector<MixTrack> tracks = spooled_tracks();
    BufferSink sink;
    if (!mix_tracks(
            tracks, get_actual_sample_rate(), channels, sink, {}, err, _tuning.mix_chunk_samples)) {
        // The spool files stay where they are, and so does the record of them.
        *err += QStringLiteral("；录音临时文件已保留");
        return {};
    }
    _dev_paths.clear();
    // Only files that gave samples are removed; empty ones never held any audio.
    for (const MixTrack& t : tracks) {
        const QFileInfo info(t.path);
        if (!sink.data.empty() && info.isFile() && info.size() >= 2)
            remove_recording_file(t.path, nullptr);
    }
    return std::move(sink.data);
}
