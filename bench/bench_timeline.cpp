// Two devices recorded for an hour (by default) whose clocks run 1000 ppm apart (+500 and -500
// against the steady clock), started 23 ms apart, each hearing a click every ten seconds at the
// same instants; the second stalls for 3 s in the middle. Their spool and timing files are
// written as the capture would write them (arrivals 10 ms after each block with up to 3 ms of
// lateness, host capture times with 0.2 ms of noise), then placed on the time line and mixed one
// track at a time. Prints how far apart the two tracks put the first and the last click (the
// residual drift), the largest step between any two clicks, the time to measure the clocks and
// place the tracks, the time to mix, and the peak resident memory above the idle program. With
// several lengths, each in turn, and how much longer than the first each one took to measure
// and place.
//
//   bench_timeline [folder=system temporary folder] [seconds=3600 14400 43200 ...]

#include "bench/bench_support.h"
#include "engine/block_timing.h"
#include "engine/mixdown.h"
#include "engine/recording.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/resource.h>

namespace {

constexpr int RATE = 8000; // small files for an hour; the placement does not care
constexpr double CLICK_EVERY_S = 10.0;
constexpr std::int64_t ORIGIN_NS = 1'000'000'000'000LL;

// Finds the clicks as the samples go by, without keeping the track.
class ClickSink final : public PcmSink {
public:
    bool begin(std::uint64_t, QString*) override { return true; }
    bool write(const char* data, std::size_t bytes, QString*) override
    {
        const auto* s = reinterpret_cast<const std::int16_t*>(data);
        for (std::size_t i = 0; i < bytes / 2; ++i, ++m_at) {
            const bool loud = s[i] > 10000;
            if (loud && !m_loud)
                clicks.push_back(m_at);
            m_loud = loud;
        }
        return true;
    }
    std::vector<std::int64_t> clicks;

private:
    std::int64_t m_at = 0;
    bool m_loud = false;
};

} // namespace

namespace {

struct Figures {
    double place_s = 0.0;
    double mix_s = 0.0;
};

bool run(double seconds, const QString& folder, Figures* figures)
{
    QTemporaryDir dir(QDir(folder).filePath("bench-XXXXXX"));
    if (!dir.isValid())
        return false;
    const Device devices[]
        = { { 0.120, 500.0, -1.0, -1.0 }, { 0.143, -500.0, seconds / 2, seconds / 2 + 3.0 } };
    Recording recording;
    recording.sample_rate = RATE;
    recording.timeline.start_ns = ORIGIN_NS;
    recording.timeline.end_ns = ORIGIN_NS + static_cast<std::int64_t>(seconds * 1e9);
    for (int d = 0; d < 2; ++d) {
        RecordedTrack t;
        t.dev_idx = d;
        t.rate = RATE;
        t.spool_path = dir.filePath(QStringLiteral("rec_dev_%1_1.pcm").arg(d));
        t.timing_path = timing_path_for(t.spool_path);
        const auto click = [frame_s = 1.0 / RATE](double at) -> std::int16_t {
            const double phase = std::fmod(at, CLICK_EVERY_S);
            return phase < 3 * frame_s || CLICK_EVERY_S - phase <= frame_s / 2 ? 26000 : 0;
        };
        if (!write_device(
                devices[d], seconds, RATE, ORIGIN_NS, click, t.spool_path, t.timing_path)) {
            std::fprintf(stderr, "cannot write the files in %s\n", qPrintable(dir.path()));
            return false;
        }
        recording.tracks.push_back(t);
    }
    const long idle_kib = peak_rss_kib();

    QElapsedTimer clock;
    clock.start();
    const std::vector<MixTrack> tracks = recording.mix_tracks();
    const double place_s = clock.nsecsElapsed() / 1e9;
    clock.restart();
    std::vector<std::vector<std::int64_t>> clicks;
    for (const MixTrack& t : tracks) {
        ClickSink sink;
        QString error;
        if (!mix_tracks({ t }, RATE, 1, sink, {}, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return false;
        }
        clicks.push_back(sink.clicks);
    }
    const double mix_s = clock.nsecsElapsed() / 1e9;

    const auto offset_ms = [&](std::int64_t at) {
        const auto& other = clicks[1];
        const auto near = std::min_element(other.begin(), other.end(),
            [at](std::int64_t a, std::int64_t b) { return std::abs(a - at) < std::abs(b - at); });
        return (*near - at) * 1000.0 / RATE;
    };
    // The file's seconds are the reference device's, so a click interval is its length by that
    // clock: every gap is measured against the usual one, and a step is what is left.
    double largest_step_ms = 0.0;
    for (const auto& c : clicks) {
        std::vector<double> gaps;
        for (std::size_t i = 1; i < c.size(); ++i)
            gaps.push_back(double(c[i] - c[i - 1]));
        std::vector<double> sorted = gaps;
        std::sort(sorted.begin(), sorted.end());
        const double usual = sorted[sorted.size() / 2];
        for (double gap : gaps)
            largest_step_ms = std::max(
                largest_step_ms, std::abs(gap - std::round(gap / usual) * usual) * 1000.0 / RATE);
    }
    std::printf("%.0f s of two devices 1000 ppm apart, a 3 s stall; %zu and %zu clicks\n", seconds,
        clicks[0].size(), clicks[1].size());
    std::printf("offset between the tracks: first click %.3f ms, last click %.3f ms\n",
        offset_ms(clicks[0].front()), offset_ms(clicks[0].back()));
    std::printf("largest step in either track (across the stall too): %.3f ms\n", largest_step_ms);
    std::printf("measuring and placing: %.3f s; mixing both tracks: %.3f s; peak memory %ld KiB "
                "above the peak before (%ld KiB in all)\n",
        place_s, mix_s, peak_rss_kib() - idle_kib, peak_rss_kib());
    figures->place_s = place_s;
    figures->mix_s = mix_s;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::tempPath();
    std::vector<double> lengths;
    for (int i = 2; i < argc; ++i)
        lengths.push_back(std::atof(argv[i]));
    if (lengths.empty())
        lengths = { 3600.0, 14400.0, 43200.0 };
    Figures first;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        Figures f;
        if (!run(lengths[i], folder, &f))
            return 1;
        if (i == 0)
            first = f;
        else
            std::printf("%.0f s took %.1f times as long to measure and place as %.0f s (%.1f times "
                        "the length)\n\n",
                lengths[i], f.place_s / std::max(first.place_s, 1e-9), lengths[0],
                lengths[i] / lengths[0]);
        if (i == 0)
            std::printf("\n");
    }
    return 0;
}
