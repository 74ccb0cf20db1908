#pragma once

// What the benchmarks share: the peak memory of the process, and a device's spool and timing
// files written as the capture would write them.

#include "engine/block_timing.h"

#include <QFile>
#include <QString>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include <sys/resource.h>

// The largest resident set the process has had so far, in KiB.
inline long peak_rss_kib()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// User and system time of the process (RUSAGE_SELF), or of its children that have ended
// (RUSAGE_CHILDREN), in seconds.
inline double cpu_seconds(int who = RUSAGE_SELF)
{
    rusage usage {};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Blocks of 1024 frames from a clock `ppm` off the steady one, arriving 10 ms after their last
// frame with up to 3 ms of lateness, host capture times with 0.2 ms of noise, nothing during a
// stall.
struct Device {
    double start_s;
    double ppm;
    double stall_from_s;
    double stall_to_s;
};

// sample(t) gives the sample captured at true time t. False on a write failure.
inline bool write_device(const Device& dev, double seconds, int rate, std::int64_t origin_ns,
    const std::function<std::int16_t(double t)>& sample, const QString& spool,
    const QString& timing)
{
    constexpr int BLOCK = 1024;
    QFile pcm(spool);
    QFile tim(timing);
    if (!pcm.open(QIODevice::WriteOnly) || !tim.open(QIODevice::WriteOnly))
        return false;
    unsigned char header[TIMING_HEADER_BYTES];
    encode_timing_header(header);
    tim.write(reinterpret_cast<const char*>(header), sizeof header);
    const double frame_s = 1.0 / (rate * (1.0 + dev.ppm * 1e-6));
    std::vector<std::int16_t> block(BLOCK);
    std::uint64_t device_frame = 0;
    std::uint64_t k = 0;
    std::uint32_t noise = 12345;
    double t = dev.start_s;
    while (t < seconds) {
        if (t >= dev.stall_from_s && t < dev.stall_to_s) {
            t = dev.stall_to_s;
            continue;
        }
        for (int i = 0; i < BLOCK; ++i)
            block[static_cast<std::size_t>(i)] = sample(t + i * frame_s);
        if (pcm.write(reinterpret_cast<const char*>(block.data()), BLOCK * 2) != BLOCK * 2)
            return false;
        noise = noise * 1664525u + 1013904223u;
        const double late = 0.003 * (noise >> 24) / 256.0;
        const double arrival = t + BLOCK * frame_s + 0.010 + late;
        BlockStamp s;
        s.device_frame = device_frame;
        s.spool_frame = k * BLOCK;
        s.arrival_ns = origin_ns + static_cast<std::int64_t>(std::llround(arrival * 1e9));
        s.latency = arrival - t + 0.0002 * ((noise >> 8 & 0xff) / 128.0 - 1.0);
        s.frames = BLOCK;
        s.flags = BlockStamp::PUSHED | BlockStamp::WRITTEN;
        unsigned char bytes[STAMP_BYTES];
        encode_stamp(s, bytes);
        if (tim.write(reinterpret_cast<const char*>(bytes), STAMP_BYTES) != STAMP_BYTES)
            return false;
        device_frame += BLOCK;
        ++k;
        t += BLOCK * frame_s;
    }
    return true;
}
