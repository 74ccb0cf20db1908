#pragma once

// Plays a block script into a capture worker through the fake backend, on the script's clock.

#include "engine/audio_recorder_thread.h"
#include "tests/support/block_script.h"
#include "tests/support/fake_audio_backend.h"

#include <QDir>
#include <QList>
#include <QObject>
#include <QTemporaryDir>
#include <QTest>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace block_script {

// What happens while a script plays, besides its blocks.
struct ScriptEvents {
    double pause_from = -1.0; // < 0: no pause
    double pause_to = -1.0;
    // Called before each block; false leaves the block out (its device is gone).
    std::function<bool(const Block&)> before {};
    // Whether the worker is free to drain its rings now (not while a test holds it).
    std::function<bool()> may_drain {};
};

// Delivers the blocks that arrive by `seconds` to the streams of the devices (indices in the
// script's device order), each at its arrival time on the clock, with the host's capture time
// where the device's script gives one. The script runs far faster than real time: every 2 s of
// it the worker is given the time to drain, as it would have at the real pace, so that nothing
// is dropped unless the script says so.
inline void play_script(FakeAudioBackend& fake, const QList<int>& indices,
    AudioRecorderThread& worker, ScriptClock& clock, const std::vector<DeviceScript>& devices,
    double seconds, const ScriptEvents& events = {})
{
    bool paused = false;
    bool resumed = false;
    double drained_up_to = 0.0;
    for (const Block& b : script_blocks(devices, seconds)) {
        if (b.arrival_s > seconds)
            break;
        if (events.pause_from >= 0.0 && !paused && b.arrival_s >= events.pause_from) {
            clock.now_ns = ns_at(events.pause_from);
            worker.pause();
            paused = true;
        }
        if (events.pause_to >= 0.0 && !resumed && b.arrival_s >= events.pause_to) {
            clock.now_ns = ns_at(events.pause_to);
            worker.resume();
            resumed = true;
        }
        if (events.before && !events.before(b))
            continue;
        if ((!events.may_drain || events.may_drain()) && b.arrival_s >= drained_up_to + 2.0) {
            for (int dev : indices) {
                const auto* state = static_cast<const AudioRecorderThread::CallbackState*>(
                    fake.stream_for_device(dev)->user_data);
                QTRY_COMPARE(state->ring->size(), std::size_t(0));
            }
            drained_up_to = b.arrival_s;
        }
        clock.now_ns = ns_at(b.arrival_s);
        AudioBlockTime time;
        time.arrival_ns = ns_at(b.arrival_s);
        if (devices[b.device].host_times) {
            time.current_time = 5000.0 + b.arrival_s;
            time.adc_time = 5000.0 + b.host_capture_s;
        }
        time.input_overflow = b.overflow;
        fake.deliver(fake.stream_for_device(indices[int(b.device)]), b.samples, time);
    }
}

// Ends the recording at `seconds` of the script, then moves the clock on past the time the
// streams may run on after a stop, so that the worker ends without real time having to pass.
inline void request_stop_at(AudioRecorderThread& worker, ScriptClock& clock, double seconds)
{
    clock.now_ns = ns_at(seconds);
    worker.request_stop();
    clock.now_ns = ns_at(seconds) + std::int64_t(AudioRecorderThread::STOP_LINGER_MS) * 1'000'000;
}

// A test that plays scripts into the capture worker: the fake backend, a temporary folder for the
// spool files and the script's clock, each installed for one test function and given back after.
class ScriptedCaptureTest : public QObject {
protected:
    // The spool files go into `spool` inside the test's own folder (the folder itself when empty).
    bool set_up_capture(const QString& spool = {})
    {
        m_tmp = std::make_unique<QTemporaryDir>();
        const QString folder = spool.isEmpty() ? m_tmp->path() : m_tmp->filePath(spool);
        if (!m_tmp->isValid() || !QDir().mkpath(folder))
            return false;
        m_temp_guard.emplace(folder);
        m_fake = std::make_unique<FakeAudioBackend>();
        m_backend_guard.emplace(m_fake.get());
        m_clock.now_ns = ORIGIN_NS;
        m_clock_guard.emplace(&m_clock);
        return true;
    }
    void tear_down_capture()
    {
        m_clock_guard.reset();
        m_backend_guard.reset();
        m_temp_guard.reset();
        m_fake.reset();
        m_tmp.reset();
    }

    std::unique_ptr<QTemporaryDir> m_tmp;
    std::unique_ptr<FakeAudioBackend> m_fake;
    std::optional<ScopedAudioBackend> m_backend_guard;
    std::optional<ScopedTempDir> m_temp_guard;
    ScriptClock m_clock;
    std::optional<ScopedClock> m_clock_guard;
};

} // namespace block_script
