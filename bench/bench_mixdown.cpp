// Mixdown of three devices recorded for an hour (one of them at 44100 Hz, so it is resampled)
// into a stereo buffer at 48000 Hz. Prints the wall time and the peak resident memory. With
// "save", it then writes the result as a WAV file into the folder (RF64 once the data reaches
// 4 GiB, about 6.2 hours) and prints how long that took.
//
//   bench_mixdown [seconds=3600] [folder=system temporary folder] [save]

#include "engine/audio_recorder_thread.h"
#include "output/recording_writer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <vector>

#include <sys/resource.h>

namespace {

long peak_rss_kib()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss; // KiB on Linux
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

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 3600;
    QTemporaryDir dir(argc > 2 ? QDir(QString::fromLocal8Bit(argv[2])).filePath("bench_XXXXXX")
                               : QDir::temp().filePath("bench_mixdown_XXXXXX"));
    if (!dir.isValid() || seconds <= 0) {
        std::fprintf(stderr, "usage: bench_mixdown [seconds] [folder]\n");
        return 2;
    }

    const int rates[] = { 48000, 44100, 48000 };
    AudioRecorderThread worker({ 0, 1, 2 }, 48000, 2);
    worker._actual_stream_rate = 48000;
    std::int64_t spool_bytes = 0;
    for (int dev = 0; dev < 3; ++dev) {
        const QString path = dir.filePath(QStringLiteral("rec_dev_%1.pcm").arg(dev));
        const std::int64_t samples = std::int64_t(rates[dev]) * seconds;
        if (!write_spool(path, samples, 7u + std::uint32_t(dev)))
            return 1;
        spool_bytes += 2 * samples;
        worker._dev_paths.emplace_back(dev, path);
        worker._dev_sr[dev] = rates[dev];
    }
    const long rss_before = peak_rss_kib();

    QElapsedTimer timer;
    timer.start();
    QString error;
    const PcmBuffer pcm = worker.get_all_data(&error);
    const qint64 ms = timer.elapsed();
    const long rss_after = peak_rss_kib();

    if (!error.isEmpty()) {
        std::fprintf(stderr, "mixdown failed: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("devices: 3 x %d s (48000, 44100 resampled, 48000 Hz), stereo out\n", seconds);
    std::printf("spool files: %.1f MiB, result: %.1f MiB\n", spool_bytes / 1048576.0,
        pcm.size() / 1048576.0);
    std::printf("wall time: %.2f s (%.1f x real time)\n", ms / 1000.0,
        ms > 0 ? seconds * 1000.0 / double(ms) : 0.0);
    std::printf("peak resident memory: %.1f MiB (before the mixdown: %.1f MiB; "
                "above result + baseline: %.1f MiB)\n",
        rss_after / 1024.0, rss_before / 1024.0,
        (rss_after - rss_before) / 1024.0 - pcm.size() / 1048576.0);

    if (argc > 3 && QString::fromLatin1(argv[3]) == QLatin1String("save")) {
        SaveRequest request;
        request.pcm = pcm;
        request.sample_rate = 48000;
        request.channels = 2;
        request.format_key = QStringLiteral("wav");
        request.save_folder = QDir(QString::fromLocal8Bit(argv[2])).absolutePath();
        request.local_time = QDateTime::currentDateTime();
        timer.restart();
        const SaveOutcome outcome = save_recording(request);
        if (outcome.kind != SaveOutcome::Kind::Saved) {
            std::fprintf(stderr, "save failed: %s\n", qPrintable(outcome.error));
            return 1;
        }
        std::printf("saved %s (%lld bytes) in %.2f s\n", qPrintable(outcome.file_path),
            static_cast<long long>(outcome.size), timer.elapsed() / 1000.0);
    }
    return 0;
}
