#pragma once

// Devices with their own start, clock and stalls, scripted block by block on a steady clock of
// the script's own: each block with the time it arrives, the time its first frame was captured,
// and a click at every CLICK_EVERY_S of true time.

#include "core/clock.h"

#include <QDateTime>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

namespace block_script {

constexpr int RATE = 48000;
constexpr int BLOCK = 1024;
constexpr std::int64_t ORIGIN_NS = 1'000'000'000'000LL;
constexpr double CLICK_EVERY_S = 0.5;

// The steady clock of the script; the wall clock stays the system's. The test moves it while the
// capture's thread reads it.
class ScriptClock final : public Clock {
public:
    double wall_seconds() const override { return 0.0; }
    QDateTime local_now() const override { return QDateTime::currentDateTime(); }
    std::int64_t steady_ns() const override { return now_ns.load(); }
    std::atomic<std::int64_t> now_ns { ORIGIN_NS };
};

inline std::int64_t ns_at(double seconds)
{
    return ORIGIN_NS + static_cast<std::int64_t>(std::llround(seconds * 1e9));
}

// One device as the script runs it: when its first frame is captured, how fast its clock runs,
// where it delivers nothing, whether its host gives capture times.
struct DeviceScript {
    double start_s = 0.0;
    double ppm = 0.0;
    double stall_from_s = -1.0; // delivers nothing in [stall_from_s, stall_to_s)
    double stall_to_s = -1.0;
    bool host_times = true;
    // For this long after a stall the host's times put each block too early, by up to a second
    // at first, as some hosts' times are while they catch up with a silence.
    double host_wrong_after_stall_s = 0.0;
    // The host says it lost input before the first block after the stall (a stall too short to
    // show in the arrivals is lost audio).
    bool overflow_after_stall = false;
    // For this long from its start the host's times run at the nominal rate, as some hosts' do
    // until they have learned the device's clock; over as long again they catch up with it.
    double host_learns_clock_s = 0.0;
    // The callbacks of the blocks captured in [late_from_s, late_to_s) come this much later
    // than usual (a loaded machine), and the ones after catch up a millisecond apart.
    double late_from_s = -1.0;
    double late_to_s = -1.0;
    double late_by_s = 0.0;
    // A stereo device has the clicks on its left and a 3 kHz tone on its right.
    int channels = 1;
};

struct Block {
    std::size_t device;
    double arrival_s;
    double capture_s;      // of its first frame
    double host_capture_s; // what the host says of it
    bool overflow = false; // the host lost input before it
    std::vector<float> samples;
};

// A click at every CLICK_EVERY_S of true time; the frames that hold them.
inline std::vector<Block> script_blocks(const std::vector<DeviceScript>& devices, double seconds)
{
    std::vector<Block> blocks;
    for (std::size_t d = 0; d < devices.size(); ++d) {
        const DeviceScript& dev = devices[d];
        const double frame_s = 1.0 / (RATE * (1.0 + dev.ppm * 1e-6));
        double t = dev.start_s;
        std::uint64_t k = 0;
        bool stalled = false;
        bool overflowed = false;
        double last_arrival = 0.0;
        while (t + BLOCK * frame_s < seconds + 0.5) {
            // A stall shorter than a block still costs its length once.
            if (dev.stall_from_s >= 0.0 && !stalled && t >= dev.stall_from_s) {
                t = t < dev.stall_to_s ? dev.stall_to_s : t + (dev.stall_to_s - dev.stall_from_s);
                stalled = true;
                continue;
            }
            Block b;
            b.device = d;
            b.capture_s = t;
            b.host_capture_s = t;
            const double after_stall = t - dev.stall_to_s;
            b.overflow = dev.overflow_after_stall && stalled && !overflowed;
            overflowed = overflowed || b.overflow;
            if (dev.stall_from_s >= 0.0 && after_stall >= 0.0
                && after_stall < dev.host_wrong_after_stall_s)
                b.host_capture_s -= 1.0 - after_stall / dev.host_wrong_after_stall_s;
            if (dev.host_learns_clock_s > 0.0) {
                // Where a nominal clock from the first frame would put it, moving over to the
                // truth in the second span.
                const double since = t - dev.start_s;
                const double nominal = dev.start_s + double(k) * BLOCK / RATE;
                const double weight = std::clamp(since / dev.host_learns_clock_s - 1.0, 0.0, 1.0);
                b.host_capture_s = nominal + weight * (t - nominal);
            }
            const auto width = static_cast<std::size_t>(dev.channels);
            b.samples.assign(BLOCK * width, 0.0f);
            for (int i = 0; i < BLOCK; ++i) {
                const double at = t + i * frame_s;
                const double phase = std::fmod(at, CLICK_EVERY_S);
                const auto frame = static_cast<std::size_t>(i) * width;
                // Three frames from the one nearest each click instant: a click that a
                // resampling between two frames cannot flatten.
                if (phase < 2.5 * frame_s || CLICK_EVERY_S - phase <= frame_s / 2)
                    b.samples[frame] = 0.8f;
                if (width == 2)
                    b.samples[frame + 1]
                        = static_cast<float>(0.02 * std::sin(6000.0 * 3.14159265358979323846 * at));
            }
            // A host that gives capture times hands the block over 10 ms after its last frame;
            // one that gives none is taken at its word that the callback comes as the block
            // ends. Either is a little late at times.
            const double jitter = 0.003 * double((k * 7919) % 100) / 100.0;
            b.arrival_s = t + BLOCK * frame_s + (dev.host_times ? 0.010 : 0.0) + jitter;
            if (t >= dev.late_from_s && t < dev.late_to_s)
                b.arrival_s += dev.late_by_s;
            b.arrival_s = std::max(b.arrival_s, last_arrival + 0.001);
            last_arrival = b.arrival_s;
            blocks.push_back(std::move(b));
            t += BLOCK * frame_s;
            ++k;
        }
    }
    std::stable_sort(blocks.begin(), blocks.end(),
        [](const Block& a, const Block& b) { return a.arrival_s < b.arrival_s; });
    return blocks;
}

} // namespace block_script
