#pragma once

// A crashed recording of two devices whose second device's timing file (or both) lost its end,
// or the whole of itself, while its spool file kept every sample: what a crash between the two
// writes, a timing write that failed, or a cleaner of the temporary folder leave behind. The first
// device is intact and short, so that the recording lasts as long as the second one's audio
// only where that audio is counted.

#include "engine/block_timing.h"
#include "engine/recording.h"
#include "tests/support/block_script.h"

#include <QDir>
#include <QFile>
#include <QMetaType>

#include <cstdint>
#include <limits>
#include <vector>

namespace short_timing {

enum class Damage {
    none,         // the timing file describes every spooled block
    short_file,   // it describes the first SHORT_S only
    cut_record,   // the same, and ends in a part of the next record
    header_only,  // it holds no record at all
    missing,      // it is gone
    not_a_timing, // something else is at its name
    empty,        // it is there, without even its header
    unwritten,    // its records say none of the blocks reached the spool file
    // Whole, and one record more, which the recording's files cannot hold (refused):
    hour_later, // a dropped block an hour after the recording's end
    far_frame,  // a block whose device frame lies days of audio further on
    extremes,   // a block at the ends of every field's range
    // Whole, and a zeroed record in the middle with sound ones after it (refused):
    zeros_inside,
    // Whole, and a tail the spool file does not hold (the earlier records are used):
    beyond_spool,    // one more block, said to lie past the end of the spool file
    zero_tail,       // three more records of zeros, as a file system gives back an unwritten end
    lost_spool_tail, // the spool file lost its last three blocks, the timing file kept them
};

// Whether the timing file is refused for what it says, rather than damaged.
inline bool refused(Damage d)
{
    return d == Damage::hour_later || d == Damage::far_frame || d == Damage::extremes
        || d == Damage::zeros_inside;
}

// Whether the timing file is more than the spool file: its first records still time the device.
inline bool tail(Damage d)
{
    return d == Damage::beyond_spool || d == Damage::zero_tail || d == Damage::lost_spool_tail;
}

constexpr double INTACT_S = 12.0;  // the first device's length
constexpr double SPOOLED_S = 60.0; // the second one's spool file
constexpr double SHORT_S = 30.0;   // what its short timing file still describes

// Sample k of the second device: no two neighbours alike, never silent.
inline std::int16_t sample_at(std::int64_t k)
{
    return static_cast<std::int16_t>(1000 + (k * 7919) % 20000 - 10000 + (k % 3));
}

inline bool write_device(const QString& spool_path, const block_script::DeviceScript& script,
    double seconds, bool pattern, Damage damage)
{
    using namespace block_script;
    const std::vector<Block> blocks = script_blocks({ script }, seconds);
    QFile spool(spool_path);
    QFile timing(timing_path_for(spool_path));
    if (!spool.open(QIODevice::WriteOnly) || !timing.open(QIODevice::WriteOnly))
        return false;
    unsigned char header[TIMING_HEADER_BYTES];
    encode_timing_header(header);
    if (damage == Damage::not_a_timing) {
        if (timing.write("not a timing file, only words in its place") < 0)
            return false;
    } else if (damage == Damage::empty) {
    } else if (timing.write(reinterpret_cast<const char*>(header), sizeof header) < 0) {
        return false;
    }
    std::uint64_t frame = 0;
    std::int64_t last_arrival = 0;
    bool cut = false;
    std::size_t in_time = 0;
    while (in_time < blocks.size() && blocks[in_time].arrival_s <= seconds)
        ++in_time;
    for (std::size_t at = 0; at < in_time; ++at) {
        const Block& b = blocks[at];
        if (damage == Damage::zeros_inside && b.arrival_s > SHORT_S && !cut) {
            const unsigned char zeros[STAMP_BYTES] = {};
            if (timing.write(reinterpret_cast<const char*>(zeros), STAMP_BYTES) != STAMP_BYTES)
                return false;
            cut = true;
        }
        std::vector<std::int16_t> samples(BLOCK);
        for (int i = 0; i < BLOCK; ++i)
            samples[std::size_t(i)] = pattern ? sample_at(std::int64_t(frame) + i)
                                              : static_cast<std::int16_t>(b.samples[i] * 20000.0f);
        const bool spooled = damage != Damage::lost_spool_tail || at + 3 < in_time;
        if (spooled
            && spool.write(reinterpret_cast<const char*>(samples.data()), BLOCK * 2) != BLOCK * 2)
            return false;
        BlockStamp s;
        s.device_frame = frame;
        s.spool_frame = frame;
        s.arrival_ns = ns_at(b.arrival_s);
        s.latency = b.arrival_s - b.host_capture_s;
        s.frames = BLOCK;
        s.flags = damage == Damage::unwritten ? BlockStamp::PUSHED | BlockStamp::DROPPED
                                              : BlockStamp::PUSHED | BlockStamp::WRITTEN;
        unsigned char bytes[STAMP_BYTES];
        encode_stamp(s, bytes);
        last_arrival = s.arrival_ns;
        const bool described = damage == Damage::none || damage == Damage::unwritten
            || refused(damage) || tail(damage)
            || ((damage == Damage::short_file || damage == Damage::cut_record)
                && b.arrival_s <= SHORT_S);
        if (described) {
            if (timing.write(reinterpret_cast<const char*>(bytes), STAMP_BYTES) != STAMP_BYTES)
                return false;
        } else if (damage == Damage::cut_record && !cut) {
            if (timing.write(reinterpret_cast<const char*>(bytes), STAMP_BYTES / 2) < 0)
                return false;
            cut = true;
        }
        frame += BLOCK;
    }
    if (damage == Damage::zero_tail) {
        const unsigned char zeros[3 * STAMP_BYTES] = {};
        if (timing.write(reinterpret_cast<const char*>(zeros), sizeof zeros) != sizeof zeros)
            return false;
    }
    if ((refused(damage) && damage != Damage::zeros_inside) || damage == Damage::beyond_spool) {
        BlockStamp s;
        s.device_frame = frame;
        s.spool_frame = frame;
        s.arrival_ns = last_arrival + 20'000'000;
        s.latency = 0.01;
        s.frames = BLOCK;
        s.flags = BlockStamp::PUSHED | BlockStamp::WRITTEN;
        if (damage == Damage::hour_later) {
            // Dropped, so that only its time is wrong.
            s.arrival_ns = last_arrival + 3'600'000'000'000LL;
            s.flags = BlockStamp::PUSHED | BlockStamp::DROPPED;
        } else if (damage == Damage::far_frame) {
            s.device_frame = frame + std::uint64_t(RATE) * 86400 * 3;
            s.flags = BlockStamp::PUSHED | BlockStamp::DROPPED;
        } else if (damage == Damage::beyond_spool) {
            s.spool_frame = frame + BLOCK;
        } else {
            s.device_frame = std::numeric_limits<std::uint64_t>::max() - 10;
            s.spool_frame = std::numeric_limits<std::uint64_t>::max() - 10;
            s.arrival_ns = std::numeric_limits<std::int64_t>::min() + 1;
            s.latency = std::numeric_limits<double>::quiet_NaN();
            s.frames = std::numeric_limits<std::uint32_t>::max();
            s.flags = 0xffffffffu;
        }
        unsigned char bytes[STAMP_BYTES];
        encode_stamp(s, bytes);
        if (timing.write(reinterpret_cast<const char*>(bytes), STAMP_BYTES) != STAMP_BYTES)
            return false;
    }
    spool.close();
    timing.close();
    return damage != Damage::missing || QFile::remove(timing.fileName());
}

// The recording as its manifest describes it after a crash: no end, two mono 48 kHz tracks.
// second_start_s: when the second device delivered its first block.
inline bool make_recording(const QString& folder, Damage damage, Recording* out,
    bool first_too = false, double second_start_s = 0.2)
{
    using namespace block_script;
    Recording r;
    r.format = QStringLiteral("wav");
    r.sample_rate = RATE;
    r.channels = 1;
    r.timeline.start_ns = ORIGIN_NS;
    DeviceScript first;
    first.start_s = 0.1;
    DeviceScript second;
    second.start_s = second_start_s;
    second.ppm = 20.0;
    const QString a = QDir(folder).filePath(QStringLiteral("rec_dev_1_1.pcm"));
    const QString b = QDir(folder).filePath(QStringLiteral("rec_dev_2_1.pcm"));
    if (!write_device(a, first, INTACT_S, false, first_too ? damage : Damage::none)
        || !write_device(b, second, SPOOLED_S, true, damage))
        return false;
    RecordedTrack ta;
    ta.dev_idx = 0;
    ta.name = QStringLiteral("Mic");
    ta.spool_path = a;
    ta.timing_path = timing_path_for(a);
    ta.rate = RATE;
    RecordedTrack tb = ta;
    tb.dev_idx = 1;
    tb.name = QStringLiteral("Loop");
    tb.spool_path = b;
    tb.timing_path = timing_path_for(b);
    r.tracks = { ta, tb };
    *out = r;
    return true;
}

} // namespace short_timing

Q_DECLARE_METATYPE(short_timing::Damage)
