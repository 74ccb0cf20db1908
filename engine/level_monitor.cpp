#include "engine/level_monitor.h"

#include "engine/audio_backend.h"
#include "engine/capture_unit.h"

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

struct LevelMonitor::Channel {
    explicit Channel(int dev_idx)
        : unit(dev_idx, 100)
    {
    }
    // Opened by the recording's own rules; its meter and volume are what the window reaches.
    CaptureUnit unit;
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
        channel = std::make_unique<Channel>(dev_idx);
    if (channel->wanted)
        return;
    channel->wanted = true;
    channel->unit.set_volume(volume_percent);
    // What an earlier stream left behind is not this one's level.
    channel->unit.meter()->take();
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
        it->second->unit.set_volume(percent);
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
    return it == _channels.end() ? nullptr : it->second->unit.meter();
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
    // The units whose listening stream is open, by device.
    std::map<int, CaptureUnit*> open;
    Shared& shared = *_shared;

    // Every stream is stopped before any is closed; one that did not stop is never closed.
    auto close = [&](const std::vector<int>& devices) {
        std::vector<AudioStreamHandle> streams;
        for (int dev_idx : devices)
            streams.push_back(open.at(dev_idx)->stream());
        const std::vector<bool> stopped
            = stop_streams_within(&audio_backend(), streams, STOP_TIMEOUT_MS);
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const auto it = open.find(devices[i]);
            // Its callback may still run when it did not stop: the unit keeps its state.
            it->second->finish_stream(stopped[i]);
            if (!stopped[i]) {
                std::lock_guard<std::mutex> lock(shared.mutex);
                shared.abandoned = true;
            }
            open.erase(it);
        }
    };

    // Listened to as a recording at 48000 would open it, with all its channels; nothing is
    // queued.
    auto open_device = [&](const Request& r) -> QString {
        if (open.count(r.dev_idx))
            return {};
        CaptureUnit& unit = r.channel->unit;
        unit.classify(QString());
        CaptureUnit::OpenRequest request;
        request.channels = CaptureUnit::MOST_CHANNELS;
        request.sample_rate = 48000;
        request.gone_text = QCoreApplication::translate("LevelMonitor", "设备已不存在");
        request.not_input_text = QCoreApplication::translate("LevelMonitor", "不是输入设备");
        request.no_rate_text = QCoreApplication::translate("LevelMonitor", "不支持所需的采样率");
        // Never while a recording tells its own streams on the sound server from others.
        std::unique_lock<std::mutex> opening(CaptureUnit::stream_openings());
        const bool started = unit.open(request) && unit.start();
        opening.unlock();
        if (!started) {
            const QString error = unit.open_error();
            return error.isEmpty() ? QCoreApplication::translate("LevelMonitor", "无法打开设备")
                                   : error;
        }
        open[r.dev_idx] = &unit;
        return {};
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
