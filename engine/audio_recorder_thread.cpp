#include "engine/audio_recorder_thread.h"

#include "app/clock.h"
#include "app/program_locations.h"
#include "engine/device_rules.h"

#include <QDir>

#include <algorithm>
#include <cmath>
#include <exception>

namespace {

const QString NO_DEVICE_MESSAGE = QStringLiteral("没有可用的输入设备，请检查设备选择和连接");
const QString ERROR_PREFIX = QStringLiteral("录音错误: ");

struct SpoolError {
    QString message;
};

} // namespace

AudioRecorderThread::AudioRecorderThread(QList<int> device_indices_, int sample_rate_,
    int channels_, QMap<int, int> device_volumes_, QObject* parent)
    : QThread(parent)
    , device_indices(std::move(device_indices_))
    , sample_rate(sample_rate_)
    , channels(channels_)
    , device_volumes(std::move(device_volumes_))
{
    for (int dev_idx : device_indices)
        _meters.emplace(dev_idx, std::make_unique<LevelMeter>());
}

AudioRecorderThread::~AudioRecorderThread()
{
    // stop() may have given up after 3000 ms; destroying a QThread whose body still runs would
    // abort the process, and the streams still point into this object.
    if (isRunning()) {
        is_running = false;
        wait();
    }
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
    wait(3000);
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

double AudioRecorderThread::_volume_factor(int dev_idx) const
{
    return device_volumes.value(dev_idx, 100) / 100.0;
}

void AudioRecorderThread::CallbackState::process(const float* input, unsigned long frames) noexcept
{
    if (owner->is_paused.load() || !owner->is_running.load())
        return;
    if (!input || samples.empty() || ch < 1)
        return;

    // Worked on copies, so the loop touches no memory but the block and the buffer.
    const double alpha = hp_alpha;
    const double vol_factor = vol;
    const double fixed = fixed_gain;
    double prev_in = hp_prev_in;
    double prev_out = hp_prev_out;
    int16_t* const out = samples.data();
    const std::size_t capacity = samples.size();
    const std::size_t frame_width = static_cast<std::size_t>(ch);
    const float channel_count = static_cast<float>(ch);

    std::size_t remaining = frames;
    while (remaining > 0) {
        const std::size_t n = remaining < capacity ? remaining : capacity;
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

            double v = y * vol_factor * fixed;
            v = v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v);
            // Truncates toward zero, so the most negative value written is -32767.
            out[i] = static_cast<int16_t>(static_cast<int>(v * 32767.0));
        }
        hp_prev_in = prev_in;
        hp_prev_out = prev_out;
        if (meter)
            meter->publish(out, n);
        // A failed write loses the rest of this block only; the stream carries on.
        if (file && !file->append(out, n))
            return;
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
    int ch, double vol, int dev_idx, int frames_per_buffer)
{
    auto state = std::make_unique<CallbackState>();
    state->owner = this;
    state->ch = ch;
    state->vol = vol;
    state->dev_idx = dev_idx;
    // The audio thread must not allocate, so the conversion buffer is made here.
    state->samples.resize(static_cast<std::size_t>(std::max(frames_per_buffer, 1)));
    const auto it = _dev_files.find(dev_idx);
    state->file = it == _dev_files.end() ? nullptr : it->second.get();
    const auto meter = _meters.find(dev_idx);
    state->meter = meter == _meters.end() ? nullptr : meter->second.get();
    _callback_states.push_back(std::move(state));
    return _callback_states.back().get();
}

void AudioRecorderThread::_open_wasapi_loopback(int dev_idx)
{
    AudioBackend& backend = audio_backend();
    const auto info = backend.device_info(dev_idx);
    if (!info || info->maxInputChannels <= 0)
        return;
    const int ch = std::min(channels, info->maxInputChannels);
    const double vol = _volume_factor(dev_idx);

    const int output_rate = _get_output_device_samplerate(dev_idx);
    // The first candidate that opens and starts wins; one that fails leaves the next to try.
    for (int rate : { output_rate, 48000, 44100 }) {
        if (backend.is_input_format_supported(dev_idx, ch, rate)
            && _open_stream(dev_idx, ch, rate, vol))
            return;
    }
}

void AudioRecorderThread::_open_regular_input(int dev_idx)
{
    const auto info = audio_backend().device_info(dev_idx);
    if (!info || info->maxInputChannels <= 0)
        return;
    const int ch = std::min(channels, info->maxInputChannels);
    const double vol = _volume_factor(dev_idx);
    // One rate only: a device that fails to open or start is left out of the recording.
    _open_stream(dev_idx, ch, _get_supported_sample_rate(dev_idx, ch), vol);
}

bool AudioRecorderThread::_open_stream(int dev_idx, int ch, int rate, double vol)
{
    AudioBackend& backend = audio_backend();
    CallbackState* state = _make_callback(ch, vol, dev_idx, FRAMES_PER_BUFFER);
    QString error;
    AudioStreamHandle stream = backend.open_input_stream(
        dev_idx, ch, rate, FRAMES_PER_BUFFER, &_callback_trampoline, state, &error);
    if (!stream)
        return false;
    if (!backend.start_stream(stream, &error)) {
        backend.close_stream(stream);
        return false;
    }
    streams.push_back({ stream, ch, rate, vol });
    _dev_sr[dev_idx] = rate;
    return true;
}

void AudioRecorderThread::run()
{
    streams.clear();
    _dev_files.clear();
    _dev_paths.clear();
    _dev_sr.clear();
    _callback_states.clear();

    // Two callbacks must never write one file: a repeated device is recorded once.
    QList<int> devices;
    for (int dev_idx : device_indices) {
        if (!devices.contains(dev_idx))
            devices.append(dev_idx);
    }

    try {
        const QDir temp(temp_dir());
        // Every spool file exists before the first stream opens, so no callback ever looks
        // for a file that is still being made.
        for (int dev_idx : devices) {
            const auto ms = static_cast<qint64>(app_clock().wall_seconds() * 1000.0);
            const QString path
                = temp.filePath(QStringLiteral("rec_dev_%1_%2.pcm").arg(dev_idx).arg(ms));
            _dev_paths.emplace_back(dev_idx, path);
            QString error;
            std::unique_ptr<SpoolFile> file = SpoolFile::create(path, &error);
            if (!file)
                throw SpoolError { error };
            _dev_files[dev_idx] = std::move(file);
        }

        for (int dev_idx : devices) {
            if (_is_loopback_device(dev_idx))
                _open_wasapi_loopback(dev_idx);
            else
                _open_regular_input(dev_idx);
        }

        if (streams.empty()) {
            emit error_signal(NO_DEVICE_MESSAGE);
        } else {
            _actual_stream_rate = streams.front().sr;
            emit streams_opened(*_actual_stream_rate);
            while (is_running.load())
                QThread::msleep(50);
        }
    } catch (const SpoolError& e) {
        emit error_signal(ERROR_PREFIX + e.message);
    } catch (const std::exception& e) {
        emit error_signal(ERROR_PREFIX + QString::fromLocal8Bit(e.what()));
    } catch (...) {
        emit error_signal(ERROR_PREFIX + QStringLiteral("未知错误"));
    }

    // Every stream is stopped before any is closed, and the spool files are closed only once no
    // callback can reach them any more.
    AudioBackend& backend = audio_backend();
    for (const StreamEntry& entry : streams)
        backend.stop_stream(entry.stream);
    for (const StreamEntry& entry : streams)
        backend.close_stream(entry.stream);
    streams.clear();
    for (auto& entry : _dev_files)
        entry.second->close();
    _dev_files.clear();
    // The callback states stay until the worker is destroyed: a stream whose close failed
    // may still call into its state.
}
