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
#include <vector>

namespace short_timing {

enum class Damage {
    none,         // the timing file describes every spooled block
    short_file,   // it describes the first SHORT_S only
    cut_record,   // the same, and ends in a part of the next record
    header_only,  // it holds no record at all
    missing,      // it is gone
    not_a_timing, // something else is at its name
};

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
    } else if (timing.write(reinterpret_cast<const char*>(header), sizeof header) < 0) {
        return false;
    }
    std::uint64_t frame = 0;
    bool cut = false;
    for (const Block& b : blocks) {
        if (b.arrival_s > seconds)
            break;
        std::vector<std::int16_t> samples(BLOCK);
        for (int i = 0; i < BLOCK; ++i)
            samples[std::size_t(i)] = pattern ? sample_at(std::int64_t(frame) + i)
                                              : static_cast<std::int16_t>(b.samples[i] * 20000.0f);
        if (spool.write(reinterpret_cast<const char*>(samples.data()), BLOCK * 2) != BLOCK * 2)
            return false;
        BlockStamp s;
        s.device_frame = frame;
        s.spool_frame = frame;
        s.arrival_ns = ns_at(b.arrival_s);
        s.latency = b.arrival_s - b.host_capture_s;
        s.frames = BLOCK;
        s.flags = BlockStamp::PUSHED | BlockStamp::WRITTEN;
        unsigned char bytes[STAMP_BYTES];
        encode_stamp(s, bytes);
        const bool described = damage == Damage::none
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
    spool.close();
    timing.close();
    return damage != Damage::missing || QFile::remove(timing.fileName());
}

// The recording as its manifest describes it after a crash: no end, two mono 48 kHz tracks.
inline bool make_recording(
    const QString& folder, Damage damage, Recording* out, bool first_too = false)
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
    second.start_s = 0.2;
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
