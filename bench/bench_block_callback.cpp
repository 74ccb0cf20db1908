// Time per 1024-frame block through the capture callback: mono mix, filter, gain, conversion, the
// level meter (in the metered case) and the push into the stream's ring. The callback runs on the
// audio thread, where one slow block is what makes a stream drop audio, so the figures that matter
// are the worst ones: besides the mean, every block is timed on its own and the maximum and
// the 99.9th percentile are reported. The ring is drained into a spool file on disk between blocks,
// outside the timing, as the worker does on its own thread.

#include "core/clock.h"
#include "engine/audio_recorder_thread.h"
#include "engine/level_meter.h"
#include "engine/spool_file.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace {

constexpr int BLOCKS = 200000;

void run_blocks(benchmark::State& bm, int channels, LevelMeter* meter = nullptr)
{
    QTemporaryDir dir;
    if (!dir.isValid()) {
        bm.SkipWithError("no temporary folder");
        return;
    }
    const QString path = dir.filePath(QStringLiteral("bench.pcm"));
    QString error;
    std::unique_ptr<SpoolFile> file = SpoolFile::create(path, &error);
    if (!file) {
        bm.SkipWithError(error.toLocal8Bit().constData());
        return;
    }

    AudioRecorderThread owner({}, 48000, channels);
    owner.is_running = true;
    AudioRecorderThread::CallbackState state;
    state.running = &owner.is_running;
    state.paused = &owner.is_paused;
    state.ch = channels;
    state.vol = 0.8;
    state.meter = meter;
    state.samples.resize(AudioRecorderThread::FRAMES_PER_BUFFER);
    state.ring = std::make_unique<SampleRing>(48000 * AudioRecorderThread::RING_SECONDS);
    state.stamps = std::make_unique<StampRing>(1024);
    state.rate = 48000;
    // Timed as a real backend times it, so the stamp's path is measured too.
    AudioBlockTime time;
    time.adc_time = 10.0;
    time.current_time = 10.03;

    const unsigned long frames = AudioRecorderThread::FRAMES_PER_BUFFER;
    std::vector<float> block(frames * static_cast<unsigned long>(channels));
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = 0.05f * std::sin(0.01f * static_cast<float>(i));

    std::vector<double> micros;
    micros.reserve(BLOCKS);
    long blocks_in_file = 0;
    for (auto _ : bm) {
        const auto t0 = std::chrono::steady_clock::now();
        time.arrival_ns = steady_clock_ns();
        state.process(block.data(), frames, time);
        const auto t1 = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(t1 - t0).count();
        bm.SetIterationTime(seconds);
        micros.push_back(seconds * 1e6);

        // The worker's part, untimed.
        state.ring->drain([&file](const int16_t* p, std::size_t n) { return file->append(p, n); });
        BlockStamp stamp;
        while (state.stamps->pop(&stamp))
            benchmark::DoNotOptimize(stamp);
        // Start a fresh file now and then so a long run does not fill the disk.
        if (++blocks_in_file == 16384) {
            file = SpoolFile::create(path, &error);
            blocks_in_file = 0;
        }
    }
    benchmark::DoNotOptimize(state.hp_prev_out);
    if (state.dropped_blocks.load() != 0)
        bm.SkipWithError("the ring dropped blocks");

    std::sort(micros.begin(), micros.end());
    double sum = 0.0;
    for (double m : micros)
        sum += m;
    const auto at = [&micros](double q) {
        return micros[std::min(micros.size() - 1, static_cast<size_t>(q * double(micros.size())))];
    };
    bm.counters["mean_us"] = sum / double(micros.size());
    bm.counters["p99_us"] = at(0.99);
    bm.counters["p99.9_us"] = at(0.999);
    bm.counters["max_us"] = micros.back();
    bm.SetItemsProcessed(bm.iterations() * static_cast<long>(frames));
    owner.is_running = false;
}

void BM_block_callback_stereo(benchmark::State& bm) { run_blocks(bm, 2); }
void BM_block_callback_mono(benchmark::State& bm) { run_blocks(bm, 1); }

// The same block with the level meter publishing, as every recorded stream does; the window's
// tick is not modelled (it only swaps two atomics ten times a second).
void BM_block_callback_stereo_metered(benchmark::State& bm)
{
    LevelMeter meter;
    run_blocks(bm, 2, &meter);
    benchmark::DoNotOptimize(meter.take());
}

// The meter alone: one peak scan of a converted block.
void BM_level_meter_publish(benchmark::State& bm)
{
    std::vector<int16_t> block(AudioRecorderThread::FRAMES_PER_BUFFER);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<int16_t>(20000.0 * std::sin(0.01 * static_cast<double>(i)));
    LevelMeter meter;
    for (auto _ : bm) {
        meter.publish(block.data(), block.size());
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(meter.take());
    bm.SetItemsProcessed(bm.iterations() * static_cast<long>(block.size()));
}

} // namespace

BENCHMARK(BM_block_callback_stereo)
    ->Iterations(BLOCKS)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_block_callback_mono)
    ->Iterations(BLOCKS)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_block_callback_stereo_metered)
    ->Iterations(BLOCKS)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_level_meter_publish)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
