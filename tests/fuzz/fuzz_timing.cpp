// libFuzzer over what a recovery reads back of a recording's time: the timing reader, a device's
// clock measured from any timing file, the time line's arithmetic and the placement of a crashed
// or stopped recording's tracks. Built with AddressSanitizer and UndefinedBehaviorSanitizer, every
// report ends the run with a failure.
//
// An input is a few parameters followed by the timing file's bytes:
//   byte 0       rate choice and flags (bit 7: the file gets a valid header first)
//   bytes 1..4   the spool file's length in frames (bounded)
//   bytes 5..12  the time line's start; 13..20 its end; 21..52 two pauses
//   bytes 53..60 the zero the clock is measured from (bit 5 of byte 0: and the time the
//                manifest was last written)
//   the rest     the timing file (after the header when bit 7 is set)

#include "engine/block_timing.h"
#include "engine/device_clock.h"
#include "engine/timeline.h"
#include "engine/timeline_placer.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t PARAMS = 61;
// A spool file's length is only its size (a sparse file), so it may be long; the placement's
// work grows with it, which keeps a run of the fuzzer quick only below this.
constexpr std::uint32_t MOST_SPOOL_FRAMES = 48000 * 120;

std::int64_t i64_at(const std::uint8_t* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    std::int64_t out = 0;
    std::memcpy(&out, &v, sizeof out);
    return out;
}

std::uint32_t u32_at(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16
        | std::uint32_t(p[3]) << 24;
}

struct Folder {
    Folder()
    {
        static int argc = 1;
        static char name[] = "fuzz_timing";
        static char* argv[] = { name, nullptr };
        app = std::make_unique<QCoreApplication>(argc, argv);
        dir = std::make_unique<QTemporaryDir>();
        spool = QDir(dir->path()).filePath(QStringLiteral("rec_dev_1_1.pcm"));
        other = QDir(dir->path()).filePath(QStringLiteral("rec_dev_2_1.pcm"));
        timing = timing_path_for(spool);
        // A second device without a timing file, a second long: placed by the untimed rule.
        QFile f(other);
        if (f.open(QIODevice::WriteOnly))
            f.resize(48000 * 2);
    }
    std::unique_ptr<QCoreApplication> app;
    std::unique_ptr<QTemporaryDir> dir;
    QString spool;
    QString other;
    QString timing;
};

Folder& folder()
{
    static Folder f;
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < PARAMS)
        return 0;
    Folder& f = folder();
    static const int RATES[] = { 8000, 44100, 48000, 96000, 384000, 0, 1, 22050 };
    const int rate = RATES[data[0] & 7];
    const bool header = (data[0] & 0x80) != 0;
    const std::uint32_t spool_frames = u32_at(data + 1) % MOST_SPOOL_FRAMES;
    Timeline timeline;
    timeline.start_ns = i64_at(data + 5);
    timeline.end_ns = i64_at(data + 13);
    if (data[0] & 0x08)
        timeline.pauses.push_back({ i64_at(data + 21), i64_at(data + 29) });
    if (data[0] & 0x10)
        timeline.pauses.push_back({ i64_at(data + 37), i64_at(data + 45) });
    const std::int64_t origin_ns = i64_at(data + 53);

    {
        QFile spool(f.spool);
        if (!spool.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || !spool.resize(qint64(spool_frames) * 2))
            return 0;
        QFile timing(f.timing);
        if (!timing.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        if (header) {
            unsigned char bytes[TIMING_HEADER_BYTES];
            encode_timing_header(bytes);
            timing.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
        }
        timing.write(reinterpret_cast<const char*>(data + PARAMS), qint64(size - PARAMS));
    }

    // The reader, front to back and again.
    {
        TimingReader reader(f.timing);
        QString error;
        if (reader.open(&error)) {
            BlockStamp s;
            std::int64_t read = 0;
            while (reader.next(&s)) {
                ++read;
                (void)s.places_samples();
                (void)capture_start_ns(s, rate);
                (void)block_length_ns(s, rate);
            }
            if (read != reader.count() && reader.error().isEmpty())
                __builtin_trap();
            reader.rewind();
            reader.refresh();
            reader.next(&s);
        }
    }

    // A device's clock from the file as it is, unchecked (the file made while recording reads
    // its own files so), with and without a cutoff.
    {
        DeviceClock clock;
        QString error;
        if (measure_device_clock(f.timing, rate, origin_ns, &clock, &error)) {
            cover_spool_tail(&clock, spool_frames);
            (void)clock.last_capture();
        }
        if (measure_device_clock(f.timing, rate, origin_ns, &clock, &error, timeline.start_ns))
            (void)clock.last_capture();
    }

    // The placement trusts the recording's own span, its stop or the manifest's last writing
    // (the manifest is this user's own file): within ten minutes here, so that one input is
    // placed in moments. Its other times stay whatever the input says.
    Timeline placed_on = timeline.well_formed_part();
    constexpr std::int64_t TEN_MINUTES_NS = 600'000'000'000LL;
    const auto within = [&placed_on](std::int64_t raw) {
        const std::int64_t span
            = static_cast<std::int64_t>(static_cast<std::uint64_t>(raw) % TEN_MINUTES_NS);
        return placed_on.start_ns > std::numeric_limits<std::int64_t>::max() - span
            ? std::int64_t(0)
            : placed_on.start_ns + span;
    };
    if (placed_on.end_ns != 0)
        placed_on.end_ns = within(timeline.end_ns);
    // As a manifest written while recording says it.
    if (data[0] & 0x20)
        placed_on.known_until_ns = within(origin_ns);
    placed_on = placed_on.well_formed_part();

    // The time line's arithmetic on any values.
    (void)timeline.active_seconds(timeline.end_ns);
    (void)timeline.active_seconds(origin_ns);
    (void)timeline.time_at_active(1e12);
    (void)timeline.time_at_active(
        timeline.active_seconds(std::numeric_limits<std::int64_t>::max()));
    (void)timeline.outside(origin_ns, timeline.end_ns, std::numeric_limits<std::int64_t>::max());
    (void)timeline.outside(std::numeric_limits<std::int64_t>::min(), origin_ns, -1);

    // The placement a recovery makes, from the time line a manifest's reader keeps.
    if (!timeline.well_formed_part().well_formed())
        __builtin_trap();
    const Timeline& kept = placed_on;
    if (kept.valid() && rate > 0) {
        std::vector<PlacedTrackFiles> tracks;
        tracks.push_back({ f.spool, f.timing, rate, false, 1 });
        tracks.push_back({ f.other, QString(), 48000, false, 1 });
        (void)check_timing_file(f.timing, timing_limits(tracks, kept).front());
        const std::vector<MixTrack> placed = place_tracks(tracks, 48000, kept);
        // However the file lies, the recording is no longer than its span, or without one its
        // audio, and the slack allow (at a clock measured at most a percent or two off).
        const bool spanned = kept.end_ns != 0 || kept.known_until_ns != 0;
        const double most_s = spanned
            ? (kept.active_seconds(std::max(kept.end_ns, kept.known_until_ns)) + 20.0) * 1.02 + 1.0
            : (double(spool_frames) / rate + 1.0 + 20.0) * 1.02 + 1.0;
        for (const MixTrack& t : placed) {
            if (double(t.timeline_frames) > most_s * 48000.0)
                __builtin_trap();
        }
    }
    return 0;
}
