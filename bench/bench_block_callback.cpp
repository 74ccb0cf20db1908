// Time per 1024-frame block through the capture callback: mono mix, filter, gain, conversion, the
// level meter (in the metered case) and the append to a spool file on disk. The callback runs on
// the audio thread, so it has to stay far below the 21 ms a block lasts at 48000 Hz.

#include "engine/audio_recorder_thread.h"
#include "engine/level_meter.h"
#include "engine/spool_file.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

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
    state.owner = &owner;
    state.ch = channels;
    state.vol = 0.8;
    state.file = file.get();
    state.meter = meter;
    state.samples.resize(AudioRecorderThread::FRAMES_PER_BUFFER);

    const unsigned long frames = AudioRecorderThread::FRAMES_PER_BUFFER;
    std::vector<float> block(frames * static_cast<unsigned long>(channels));
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = 0.05f * std::sin(0.01f * static_cast<float>(i));

    long blocks_in_file = 0;
    for (auto _ : bm) {
        state.process(block.data(), frames);
        // Start a fresh file now and then so a long run does not fill the disk.
        if (++blocks_in_file == 16384) {
            bm.PauseTiming();
            file = SpoolFile::create(path, &error);
            state.file = file.get();
            blocks_in_file = 0;
            bm.ResumeTiming();
        }
    }
    benchmark::DoNotOptimize(state.hp_prev_out);
    bm.SetItemsProcessed(bm.iterations() * static_cast<long>(frames));
    bm.SetBytesProcessed(bm.iterations() * static_cast<long>(frames) * 2);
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

BENCHMARK(BM_block_callback_stereo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_block_callback_mono)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_block_callback_stereo_metered)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_level_meter_publish)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
