#include "engine/level_monitor.h"

#include "engine/audio_backend.h"
#include "engine/audio_recorder_thread.h"
#include "engine/device_rules.h"
#include "engine/mic_level_control.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

namespace {

// The capture callback's high-pass filter.
constexpr double HP_ALPHA = 0.995;

// What one listening stream's callback works with: made on the monitor's thread before its
// stream opens, freed after the stream is closed (never, for a stream that would not stop).
struct ListenState {
    int ch = 1;
    MicLevelControl level_control;
    double hp_prev_in = 0.0;
    double hp_prev_out = 0.0;
    const std::atomic<double>* volume = nullptr; // the channel's, outlives the state
    LevelMeter* meter = nullptr;                 // the channel's, outlives the state

    // The gain a recording gives the device, and its level control when that lifts it.
    ListenState(int channels, double gain, int rate)
        : ch(channels)
        , level_control(gain, gain > 1.0, rate)
    {
    }

    // Runs on the audio thread: what the capture callback does to a block up to the conversion,
    // and the block's peak published; nothing is kept.
    void process(const float* input, unsigned long frames) noexcept
    {
        if (!input || ch < 1)
            return;
        const double vol = volume->load(std::memory_order_relaxed);
        MicLevelControl gain = level_control;
        double prev_in = hp_prev_in;
        double prev_out = hp_prev_out;
        const std::size_t width = static_cast<std::size_t>(ch);
        int loudest = 0;
        for (unsigned long i = 0; i < frames; ++i) {
            const double y = filtered_mono(input + i * width, width, HP_ALPHA, prev_in, prev_out);
            const double v = gain.apply(y, vol);
            loudest
                = LevelMeter::louder(loudest, static_cast<int16_t>(static_cast<int>(v * 32767.0)));
        }
        hp_prev_in = prev_in;
        hp_prev_out = prev_out;
        level_control = gain;
        meter->publish_loudest(loudest);
    }

    // Listening keeps no times: the block's time is not needed.
    static void trampoline(
        const float* input, unsigned long frames, const AudioBlockTime& /*time*/, void* user_data)
    {
        static_cast<ListenState*>(user_data)->process(input, frames);
    }
};

} // namespace

struct LevelMonitor::Channel {
    LevelMeter meter;
    std::atomic<double> volume { 1.0 };
    // GUI thread only.
    bool wanted = false;
    unsigned serial = 0; // counts the requests made for the device
};

struct LevelMonitor::Request {
    enum class Kind { open, close } kind = Kind::open;
    int dev_idx = -1;
    Channel* channel = nullptr;
    unsigned serial = 0;
};

struct LevelMonitor::Shared {
    std::mutex mutex;
    std::condition_variable wake;     // the monitor's thread waits for requests
    std::condition_variable released; // a releaser waits for the streams to close
    std::deque<Request> requests;
    bool working = false; // the monitor's thread carries out a request
    int open_streams = 0;
    bool quit = false;
    bool abandoned = false; // a stream whose stop never returned was left open

    bool idle() const { return requests.empty() && !working && open_streams == 0; }
};

LevelMonitor::LevelMonitor(QObject* parent)
    : QObject(parent)
    , _shared(std::make_shared<Shared>())
{
    _thread = std::thread([this] { _run(); });
}

LevelMonitor::~LevelMonitor()
{
    {
        std::lock_guard<std::mutex> lock(_shared->mutex);
        _shared->quit = true;
    }
    _shared->wake.notify_all();
    _thread.join();
    bool abandoned = false;
    {
        std::lock_guard<std::mutex> lock(_shared->mutex);
        abandoned = _shared->abandoned;
    }
    // A stream that never stopped may still call back into its channel's meter and volume.
    if (abandoned) {
        for (auto& channel : _channels)
            channel.second.release();
    }
}

void LevelMonitor::listen(int dev_idx, int volume_percent)
{
    std::unique_ptr<Channel>& channel = _channels[dev_idx];
    if (!channel)
        channel = std::make_unique<Channel>();
    if (channel->wanted)
        return;
    channel->wanted = true;
    channel->volume.store(volume_percent / 100.0);
    // What an earlier stream left behind is not this one's level.
    channel->meter.take();
    _post({ Request::Kind::open, dev_idx, channel.get(), ++channel->serial });
}

void LevelMonitor::stop(int dev_idx)
{
    const auto it = _channels.find(dev_idx);
    if (it == _channels.end() || !it->second->wanted)
        return;
    Channel& channel = *it->second;
    channel.wanted = false;
    _post({ Request::Kind::close, dev_idx, &channel, ++channel.serial });
}

void LevelMonitor::stop_all()
{
    for (const auto& channel : _channels)
        stop(channel.first);
}

void LevelMonitor::set_volume(int dev_idx, int percent)
{
    const auto it = _channels.find(dev_idx);
    if (it != _channels.end())
        it->second->volume.store(percent / 100.0);
}

bool LevelMonitor::is_listening(int dev_idx) const
{
    const auto it = _channels.find(dev_idx);
    return it != _channels.end() && it->second->wanted;
}

QList<int> LevelMonitor::listening() const
{
    QList<int> out;
    for (const auto& channel : _channels) {
        if (channel.second->wanted)
            out.append(channel.first);
    }
    return out;
}

LevelMeter* LevelMonitor::level_meter(int dev_idx) const
{
    const auto it = _channels.find(dev_idx);
    return it == _channels.end() ? nullptr : &it->second->meter;
}

bool LevelMonitor::is_busy() const
{
    std::lock_guard<std::mutex> lock(_shared->mutex);
    return !_shared->requests.empty() || _shared->working;
}

std::function<bool(int)> LevelMonitor::releaser() const
{
    std::shared_ptr<Shared> shared = _shared;
    return [shared](int timeout_ms) {
        std::unique_lock<std::mutex> lock(shared->mutex);
        return shared->released.wait_for(lock, std::chrono::milliseconds(timeout_ms),
            [&shared] { return shared->quit || shared->idle(); });
    };
}

void LevelMonitor::_post(Request request)
{
    {
        std::lock_guard<std::mutex> lock(_shared->mutex);
        _shared->requests.push_back(request);
    }
    _shared->wake.notify_all();
}

void LevelMonitor::_on_opened(int dev_idx, unsigned serial, const QString& error)
{
    const auto it = _channels.find(dev_idx);
    // A stop or another listen came after the request this answers.
    if (it == _channels.end() || it->second->serial != serial)
        return;
    if (error.isEmpty())
        emit opened(dev_idx);
    else
        emit open_failed(dev_idx, error);
}

void LevelMonitor::_run()
{
    struct Open {
        AudioStreamHandle stream = nullptr;
        std::unique_ptr<ListenState> state;
    };
    std::map<int, Open> open;
    Shared& shared = *_shared;

    // Every stream is stopped before any is closed; one that did not stop is never closed.
    auto close = [&](const std::vector<int>& devices) {
        AudioBackend* backend = &audio_backend();
        std::vector<AudioStreamHandle> streams;
        for (int dev_idx : devices)
            streams.push_back(open.at(dev_idx).stream);
        const std::vector<bool> stopped = stop_streams_within(backend, streams, STOP_TIMEOUT_MS);
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const auto it = open.find(devices[i]);
            if (stopped[i]) {
                backend->close_stream(it->second.stream);
            } else {
                // Its callback may still run: the state stays allocated for good.
                it->second.state.release();
                std::lock_guard<std::mutex> lock(shared.mutex);
                shared.abandoned = true;
            }
            open.erase(it);
        }
    };

    auto open_device = [&](const Request& r) -> QString {
        if (open.count(r.dev_idx))
            return {};
        const DeviceClass cls = classify_device(r.dev_idx);
        if (!cls.info)
            return QCoreApplication::translate("LevelMonitor", "设备已不存在");
        if (cls.info->maxInputChannels <= 0)
            return QCoreApplication::translate("LevelMonitor", "不是输入设备");
        AudioBackend& backend = audio_backend();
        const int ch = std::min(2, cls.info->maxInputChannels);
        // The rates a recording would open it at.
        std::vector<int> rates;
        if (cls.computer_sound) {
            for (int rate : { output_device_samplerate(r.dev_idx), 48000, 44100 }) {
                if (backend.is_input_format_supported(r.dev_idx, ch, rate))
                    rates.push_back(rate);
            }
        } else {
            rates.push_back(supported_sample_rate(r.dev_idx, ch, 48000));
        }
        QString error = QCoreApplication::translate("LevelMonitor", "不支持所需的采样率");
        for (int rate : rates) {
            auto state = std::make_unique<ListenState>(ch,
                cls.computer_sound ? AudioRecorderThread::LOOPBACK_GAIN
                                   : AudioRecorderThread::INPUT_GAIN,
                rate);
            state->volume = &r.channel->volume;
            state->meter = &r.channel->meter;
            AudioStreamHandle stream = backend.open_input_stream(r.dev_idx, ch, rate,
                AudioRecorderThread::FRAMES_PER_BUFFER, &ListenState::trampoline, state.get(),
                &error);
            if (!stream)
                continue;
            if (!backend.start_stream(stream, &error)) {
                backend.close_stream(stream);
                continue;
            }
            open[r.dev_idx] = { stream, std::move(state) };
            return {};
        }
        return error.isEmpty() ? QCoreApplication::translate("LevelMonitor", "无法打开设备")
                               : error;
    };

    for (;;) {
        Request r;
        // The closes that come in a row are carried out together (stop_all() makes them).
        std::vector<int> closing;
        {
            std::unique_lock<std::mutex> lock(shared.mutex);
            shared.wake.wait(lock, [&shared] { return shared.quit || !shared.requests.empty(); });
            if (shared.requests.empty())
                break; // quit, and nothing left to close
            r = shared.requests.front();
            shared.requests.pop_front();
            while (r.kind == Request::Kind::close && !shared.requests.empty()
                && shared.requests.front().kind == Request::Kind::close) {
                closing.push_back(shared.requests.front().dev_idx);
                shared.requests.pop_front();
            }
            shared.working = true;
        }
        if (r.kind == Request::Kind::open) {
            bool quitting = false;
            {
                std::lock_guard<std::mutex> lock(shared.mutex);
                quitting = shared.quit;
            }
            if (!quitting) {
                const QString error = open_device(r);
                QMetaObject::invokeMethod(
                    this,
                    [this, dev_idx = r.dev_idx, serial = r.serial, error] {
                        _on_opened(dev_idx, serial, error);
                    },
                    Qt::QueuedConnection);
            }
        } else {
            closing.push_back(r.dev_idx);
            std::vector<int> open_ones;
            for (int dev_idx : closing) {
                if (open.count(dev_idx)
                    && std::find(open_ones.begin(), open_ones.end(), dev_idx) == open_ones.end())
                    open_ones.push_back(dev_idx);
            }
            close(open_ones);
        }
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.working = false;
            shared.open_streams = static_cast<int>(open.size());
        }
        shared.released.notify_all();
    }

    std::vector<int> left;
    for (const auto& entry : open)
        left.push_back(entry.first);
    close(left);
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.open_streams = 0;
    }
    shared.released.notify_all();
}
