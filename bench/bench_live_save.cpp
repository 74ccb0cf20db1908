// How long after the stop the recording file is there, with the file made while recording and
// without it, for the mix alone and with each source's own file beside it. Three devices (48 kHz,
// clocks up to 1000 ppm apart, a tone and noise each) are spooled as the
// capture would spool them; a live save then follows a capture that reveals them as fast as the
// live save takes them (each step as if 10 s more had been recorded), through the same code path
// as a real recording. Once it has caught up with the "recording", the recording stops and the
// time to the saved file is taken; then the same spool files are saved at the stop as before.
// Prints, per length, format and files made: stop to saved with the live file, stop to saved from
// the spool files, the CPU time the live mix and encode took per hour of audio (FFmpeg included),
// the peak memory above idle, and whether the two files are the same length (and, for WAV, the same
// bytes).
//
//   bench_live_save [minutes...=1 10 60] [folder=system temporary folder]

#include "bench/bench_support.h"
#include "core/clock.h"
#include "engine/capture_progress.h"
#include "engine/recording.h"
#include "output/live_save.h"
#include "output/recording_writer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <sys/resource.h>

namespace {

constexpr int RATE = 48000;
constexpr std::int64_t ORIGIN_NS = 1'000'000'000'000LL;

// The steady clock of the "recording": as far as the capture has revealed.
class RevealedClock final : public Clock {
public:
    double wall_seconds() const override { return 0.0; }
    QDateTime local_now() const override { return QDateTime::currentDateTime(); }
    std::int64_t steady_ns() const override { return now_ns.load(); }
    std::atomic<std::int64_t> now_ns { ORIGIN_NS };
};

Recording spooled(const QString& folder, double seconds, const QString& format)
{
    Recording r;
    r.sample_rate = RATE;
    r.channels = 2;
    r.format = format;
    r.bit_rate = 192;
    r.timeline.start_ns = ORIGIN_NS;
    const Device devices[] = { { 0.120, 500.0, -1.0, -1.0 }, { 0.143, -500.0, -1.0, -1.0 },
        { 0.101, 200.0, -1.0, -1.0 } };
    for (int d = 0; d < 3; ++d) {
        RecordedTrack t;
        t.dev_idx = d;
        t.name = QStringLiteral("source %1").arg(d + 1);
        t.rate = RATE;
        t.spool_path = QDir(folder).filePath(QStringLiteral("rec_dev_%1_1.pcm").arg(d));
        t.timing_path = timing_path_for(t.spool_path);
        std::uint32_t noise = 777u + static_cast<std::uint32_t>(d);
        const double tone = 440.0 + 794.5 * d;
        const auto sample = [&](double at) -> std::int16_t {
            noise = noise * 1664525u + 1013904223u;
            return static_cast<std::int16_t>(9000.0 * std::sin(2.0 * M_PI * tone * at)
                + static_cast<double>(static_cast<std::int32_t>(noise >> 20) - 2048));
        };
        if (!write_device(
                devices[d], seconds, RATE, ORIGIN_NS, sample, t.spool_path, t.timing_path))
            return {};
        r.tracks.push_back(t);
    }
    return r;
}

Recording copy_of(const Recording& recording, const QString& folder)
{
    Recording copy = recording;
    QDir().mkpath(folder);
    for (RecordedTrack& t : copy.tracks) {
        for (QString* path : { &t.spool_path, &t.timing_path }) {
            const QString to = QDir(folder).filePath(QFileInfo(*path).fileName());
            QFile::copy(*path, to);
            *path = to;
        }
    }
    return copy;
}

bool same_bytes(const QString& a, const QString& b)
{
    QFile fa(a);
    QFile fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size())
        return false;
    while (!fa.atEnd()) {
        if (fa.read(1 << 20) != fb.read(1 << 20))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::vector<double> minutes;
    QString base = QDir::tempPath();
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        const double m = std::strtod(argv[i], &end);
        if (end && *end == '\0' && m > 0)
            minutes.push_back(m);
        else
            base = QString::fromLocal8Bit(argv[i]);
    }
    if (minutes.empty())
        minutes = { 1.0, 10.0, 60.0 };
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        std::printf("FFmpeg is not installed: MP3 and FLAC are saved as WAV\n");

    RevealedClock clock;
    set_app_clock(&clock);
    const long idle_kib = peak_rss_kib();
    std::printf("%-8s %-5s %-8s %14s %16s %18s %12s %s\n", "length", "fmt", "files",
        "stop->saved live", "stop->saved spool", "live CPU s/h audio", "peak memory", "files");
    for (double m : minutes) {
        for (const QString& format :
            { QStringLiteral("wav"), QStringLiteral("mp3"), QStringLiteral("flac") }) {
            for (const bool separate : { false, true }) {
                QTemporaryDir dir(QDir(base).filePath(QStringLiteral("bench-XXXXXX")));
                const double seconds = m * 60.0;
                Recording recording = spooled(dir.filePath(QString()), seconds, format);
                if (recording.tracks.empty()) {
                    std::fprintf(
                        stderr, "cannot write the spool files in %s\n", qPrintable(dir.path()));
                    return 1;
                }
                const Recording at_stop
                    = copy_of(recording, dir.filePath(QStringLiteral("copies")));

                auto progress = std::make_shared<CaptureProgress>();
                progress->set_started(recording);
                Timeline timeline = recording.timeline;
                progress->set_timeline(timeline);
                recording.separate_tracks = separate;
                SpoolSaveRequest request
                    = spool_save_request(recording, dir.filePath(QStringLiteral("live")),
                        QDateTime(QDate(2026, 12, 15), QTime(10, 0)), 192);
                LiveSaveTuning tuning;
                tuning.poll_ms = 5;
                tuning.most_behind_s = 1e9;
                auto live = std::make_shared<LiveSave>(progress, request, tuning);
                const double cpu_before = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
                live->start();
                // The capture goes on as fast as the live file follows, 10 s at a time.
                for (double t = 10.0;; t += 10.0) {
                    const double now = std::min(t, seconds);
                    clock.now_ns = ORIGIN_NS + static_cast<std::int64_t>(now * 1e9);
                    progress->set_stamps_known_ns(clock.now_ns - 1'000'000'000);
                    // Caught up: everything but the last stretch and the lag is in the file.
                    while (
                        live->failure().isEmpty() && live->made_seconds() < now - 5.0 - 60.0 - 1.0)
                        QThread::msleep(1);
                    if (now >= seconds)
                        break;
                }
                while (live->failure().isEmpty()
                    && live->made_seconds() < std::max(0.0,
                           seconds - 5.0 - std::min(60.0, std::max(10.0, seconds * 0.1)) - 1.0))
                    QThread::msleep(1);
                // The stop: the capture has closed its files.
                request.recording.timeline.end_ns
                    = ORIGIN_NS + static_cast<std::int64_t>(seconds * 1e9);
                QElapsedTimer stop;
                stop.start();
                const SaveOutcome with_live = save_at_stop(request, live.get());
                const double live_s = stop.nsecsElapsed() / 1e9;
                // FFmpeg's share is counted once it has ended, in the save.
                const double cpu
                    = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
                const long peak = peak_rss_kib() - idle_kib;
                const QString failure = live->failure();
                live.reset();

                SpoolSaveRequest plain
                    = spool_save_request(at_stop, dir.filePath(QStringLiteral("stop")),
                        QDateTime(QDate(2026, 12, 15), QTime(10, 0)), 192);
                plain.separate_tracks = separate;
                plain.recording.timeline.end_ns = request.recording.timeline.end_ns;
                stop.restart();
                const SaveOutcome from_spool = save_spooled_recording(plain);
                const double spool_s = stop.nsecsElapsed() / 1e9;

                QString files;
                if (!failure.isEmpty())
                    files = QStringLiteral("live file given up: %1").arg(failure);
                else if (with_live.kind != SaveOutcome::Kind::Saved
                    || from_spool.kind != SaveOutcome::Kind::Saved)
                    files = QStringLiteral("a save failed: %1 / %2")
                                .arg(with_live.error, from_spool.error);
                else if (with_live.tracks_saved() != from_spool.tracks_saved()
                    || with_live.tracks_saved() != (separate ? 3 : 0))
                    files = QStringLiteral("tracks missing: %1 / %2")
                                .arg(with_live.tracks_saved())
                                .arg(from_spool.tracks_saved());
                else if (format == QLatin1String("wav")) {
                    bool same = same_bytes(with_live.file_path, from_spool.file_path);
                    for (std::size_t i = 0; i < with_live.tracks.size(); ++i)
                        same = same
                            && same_bytes(
                                with_live.tracks[i].file_path, from_spool.tracks[i].file_path);
                    files = same ? QStringLiteral("byte-identical")
                                 : QStringLiteral("DIFFERENT BYTES");
                } else {
                    files = QStringLiteral("%1 and %2 bytes")
                                .arg(with_live.size)
                                .arg(from_spool.size);
                }
                std::printf("%5.0f min %-5s %-8s %14.3f s %15.3f s %18.1f %9ld KiB %s\n", m,
                    qPrintable(format), separate ? "+tracks" : "mix", live_s, spool_s,
                    cpu / (seconds / 3600.0), peak, qPrintable(files));
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
