// Saves three devices recorded for an hour (one of them at 44100 Hz, so it is resampled) as a
// stereo recording at 48000 Hz, the way a stop does: the spool files are mixed straight into the
// file. Prints the wall time and the peak resident memory above the idle program, next to the
// floor of merely reading the spool files and writing a file of the output's size, measured in
// the same run. With "save" the mix goes into a WAV file in the folder (RF64 from 4 GiB on, about
// 6.2 hours); with "mp3" through the real FFmpeg into an MP3; without either it goes into a sink
// that drops it (the mixdown alone).
//
//   bench_mixdown [seconds=3600] [folder=system temporary folder] [save|mp3]

#include "bench/bench_support.h"
#include "engine/mixdown.h"
#include "output/recording_writer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/resource.h>

namespace {

long current_rss_kib()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> parts = f.readAll().split(' ');
    return parts.size() > 1 ? parts[1].toLong() * 4 : 0; // pages of 4 KiB
}

// Writes `samples` 16-bit samples of a cheap noise-like pattern, 1 MiB at a time, so that
// building the fixture does not itself raise the peak memory.
bool write_spool(const QString& path, std::int64_t samples, std::uint32_t seed)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(
            stderr, "cannot write %s: %s\n", qPrintable(path), qPrintable(f.errorString()));
        return false;
    }
    std::vector<char> block(1 << 20);
    std::uint32_t x = seed;
    std::int64_t left = samples;
    while (left > 0) {
        const std::int64_t n = std::min<std::int64_t>(left, std::int64_t(block.size() / 2));
        for (std::int64_t i = 0; i < n; ++i) {
            x = x * 1664525u + 1013904223u;
            const auto v = static_cast<std::uint16_t>((x >> 16) & 0x3fff); // about -12 dBFS
            block[std::size_t(2 * i)] = char(v & 0xff);
            block[std::size_t(2 * i + 1)] = char(v >> 8);
        }
        if (f.write(block.data(), 2 * n) != 2 * n) {
            std::fprintf(stderr, "write failed: %s\n", qPrintable(f.errorString()));
            return false;
        }
        left -= n;
    }
    return true;
}

// The floor: read every spool file once and write a file of the output's size, 1 MiB at a time.
double read_and_write_floor(
    const std::vector<MixTrack>& tracks, std::uint64_t out_bytes, const QString& out_path)
{
    QElapsedTimer timer;
    timer.start();
    std::vector<char> block(1 << 20);
    volatile char sink = 0;
    for (const MixTrack& t : tracks) {
        QFile f(t.path);
        if (!f.open(QIODevice::ReadOnly))
            return -1;
        qint64 r = 0;
        while ((r = f.read(block.data(), qint64(block.size()))) > 0)
            sink = sink + block[0];
    }
    QFile out(out_path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return -1;
    for (std::uint64_t done = 0; done < out_bytes;) {
        const auto n = static_cast<qint64>(std::min<std::uint64_t>(block.size(), out_bytes - done));
        if (out.write(block.data(), n) != n)
            return -1;
        done += std::uint64_t(n);
    }
    out.close();
    const double s = timer.nsecsElapsed() / 1e9;
    QFile::remove(out_path);
    return s;
}

class DropSink : public PcmSink {
public:
    bool begin(std::uint64_t, QString*) override { return true; }
    bool write(const char*, std::size_t bytes, QString*) override
    {
        written += bytes;
        return true;
    }
    std::uint64_t written = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 3600;
    const QString folder
        = argc > 2 ? QDir(QString::fromLocal8Bit(argv[2])).absolutePath() : QDir::tempPath();
    const QString mode = argc > 3 ? QString::fromLatin1(argv[3]) : QString();
    QTemporaryDir dir(QDir(folder).filePath(QStringLiteral("bench_mixdown_XXXXXX")));
    if (!dir.isValid() || seconds <= 0) {
        std::fprintf(stderr, "usage: bench_mixdown [seconds] [folder] [save|mp3]\n");
        return 2;
    }

    const int rates[] = { 48000, 44100, 48000 };
    std::vector<MixTrack> tracks;
    std::int64_t spool_bytes = 0;
    for (int dev = 0; dev < 3; ++dev) {
        const QString path = dir.filePath(QStringLiteral("rec_dev_%1.pcm").arg(dev));
        const std::int64_t samples = std::int64_t(rates[dev]) * seconds;
        if (!write_spool(path, samples, 7u + std::uint32_t(dev)))
            return 1;
        spool_bytes += 2 * samples;
        tracks.push_back({ path, rates[dev] });
    }
    const std::uint64_t out_bytes = mixed_bytes(tracks, 48000, 2);
    std::printf("devices: 3 x %d s (48000, 44100 resampled, 48000 Hz), stereo out\n", seconds);
    std::printf("spool files: %.1f MiB, result: %.1f MiB\n", spool_bytes / 1048576.0,
        out_bytes / 1048576.0);

    const double floor_s
        = read_and_write_floor(tracks, out_bytes, dir.filePath(QStringLiteral("floor.bin")));
    if (floor_s < 0) {
        std::fprintf(stderr, "floor measurement failed\n");
        return 1;
    }
    // The machine's load varies: the floor is taken twice, and the lower counts. (After a save
    // the spool files are gone.)
    const double floor_again
        = read_and_write_floor(tracks, out_bytes, dir.filePath(QStringLiteral("floor.bin")));
    std::printf("read-and-write floor: %.2f s, then %.2f s\n", floor_s, floor_again);

    const long rss_idle = current_rss_kib();
    const long peak_before = peak_rss_kib();
    QElapsedTimer timer;
    timer.start();
    const double cpu_before = cpu_seconds();
    QString what;
    if (mode == QLatin1String("save") || mode == QLatin1String("mp3")) {
        SpoolSaveRequest request;
        for (const MixTrack& t : tracks) {
            RecordedTrack track;
            track.spool_path = t.path;
            track.rate = t.rate;
            request.recording.tracks.push_back(track);
        }
        request.sample_rate = 48000;
        request.channels = 2;
        request.format_key
            = mode == QLatin1String("mp3") ? QStringLiteral("mp3") : QStringLiteral("wav");
        request.bitrate_kbps = 192;
        request.save_folder = dir.path();
        request.local_time = QDateTime::currentDateTime();
        const SaveOutcome outcome = save_spooled_recording(request);
        if (outcome.kind != SaveOutcome::Kind::Saved) {
            std::fprintf(stderr, "save failed: %s\n", qPrintable(outcome.error));
            return 1;
        }
        what = QStringLiteral("saved %1 (%2 bytes)")
                   .arg(QFileInfo(outcome.file_path).fileName())
                   .arg(outcome.size);
        QFile::remove(outcome.file_path);
    } else {
        DropSink sink;
        QString error;
        if (!mix_tracks(tracks, 48000, 2, sink, {}, &error)) {
            std::fprintf(stderr, "mixdown failed: %s\n", qPrintable(error));
            return 1;
        }
        what = QStringLiteral("mixed %1 bytes into a dropping sink").arg(sink.written);
    }
    const double wall = timer.nsecsElapsed() / 1e9;
    const double cpu = cpu_seconds() - cpu_before;
    const long peak_after = peak_rss_kib();
    const double floor_best = std::min(floor_s, floor_again);

    std::printf("%s\n", qPrintable(what));
    std::printf("wall time: %.2f s, this process's CPU time %.2f s (%.1f x real time; %.2f x the "
                "lower floor of %.2f s)\n",
        wall, cpu, wall > 0 ? seconds / wall : 0.0, floor_best > 0 ? wall / floor_best : 0.0,
        floor_best);
    std::printf("peak resident memory: %.1f MiB; idle before: %.1f MiB; "
                "above idle: %.1f MiB\n",
        peak_after / 1024.0, rss_idle / 1024.0,
        (std::max(peak_after, peak_before) - rss_idle) / 1024.0);
    return 0;
}
