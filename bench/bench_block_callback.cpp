// Time per 1024-frame block through the capture callback: mono mix, filter, level control and
// volume, conversion, the level meter (in the metered case) and the push into the stream's ring.
// The callback runs on the audio thread, where one slow block is what makes a stream drop audio,
// so the figures that matter are the worst ones: besides the mean, every block is timed on its
// own and the maximum and the 99.9th percentile are reported. The ring is drained into a spool
// file on disk between blocks, outside the timing, as the worker does on its own thread.
//
// The quiet input of the first cases never reaches the level control's ceiling; the speech and
// loud-tone cases keep it working. BM_level_control_figures is not a timing: it puts the test
// signals through the same callback once and reports what the written samples measure (peak and
// full-scale samples of speech peaking at -12 dBFS, distortion of a -6 dBFS tone, lift of a
// -40 dBFS tone).

#include "core/clock.h"
#include "engine/audio_recorder_thread.h"
#include "engine/level_meter.h"
#include "engine/spool_file.h"
#include "tests/support/test_signals.h"

#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace {

constexpr int BLOCKS = 200000;

// mono: the signal every channel carries, block after block and again from its start; empty
// for the one block of a quiet sine that the first cases repeat.
void run_blocks(benchmark::State& bm, int channels, LevelMeter* meter = nullptr,
    const std::vector<float>& mono = {})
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
    // As a recording opens it: a device of two channels or more is spooled as a pair.
    state.spool_ch = channels >= 2 ? 2 : 1;
    state.weights = stereo_weights(static_cast<std::size_t>(channels));
    state.vol = 0.8;
    state.meter = meter;
    state.samples.resize(AudioRecorderThread::FRAMES_PER_BUFFER * std::size_t(state.spool_ch));
    state.ring = std::make_unique<SampleRing>(
        48000 * AudioRecorderThread::RING_SECONDS * std::size_t(state.spool_ch));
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
    // The signal's blocks, made before the timing starts.
    std::vector<std::vector<float>> signal_blocks;
    for (size_t at = 0; at + frames <= mono.size(); at += frames) {
        std::vector<float> b(block.size());
        for (size_t i = 0; i < frames; ++i)
            for (int c = 0; c < channels; ++c)
                b[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = mono[at + i];
        signal_blocks.push_back(std::move(b));
    }
    size_t next_block = 0;

    std::vector<double> micros;
    micros.reserve(BLOCKS);
    long blocks_in_file = 0;
    for (auto _ : bm) {
        // The driver's buffer: one place, written anew for every block, outside the timing.
        if (!signal_blocks.empty()) {
            block = signal_blocks[next_block];
            next_block = (next_block + 1) % signal_blocks.size();
        }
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
            file.reset();
            QFile::remove(path);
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

// Speech peaking at -12 dBFS: the level control lowers the gain at the loud syllables and lets it
// rise in the pauses.
void BM_block_callback_mono_speech(benchmark::State& bm)
{
    LevelMeter meter;
    run_blocks(bm, 1, &meter, test_signals::speech_like(48000, 20.0, -12.0));
}

// A tone at -6 dBFS holds the level control at its ceiling all along.
void BM_block_callback_stereo_loud_tone(benchmark::State& bm)
{
    LevelMeter meter;
    run_blocks(bm, 2, &meter, test_signals::sine_wave(48000, 1.0, 1000.0, -6.0));
}

// What the callback writes for a mono signal, at volume 100 %, from a fresh stream.
std::vector<int16_t> written(const std::vector<float>& mono)
{
    AudioRecorderThread owner({}, 48000, 1);
    owner.is_running = true;
    AudioRecorderThread::CallbackState state;
    state.running = &owner.is_running;
    state.paused = &owner.is_paused;
    state.samples.resize(AudioRecorderThread::FRAMES_PER_BUFFER);
    state.ring = std::make_unique<SampleRing>(mono.size() + 1);
    for (size_t at = 0; at < mono.size(); at += AudioRecorderThread::FRAMES_PER_BUFFER) {
        const size_t n = std::min<size_t>(AudioRecorderThread::FRAMES_PER_BUFFER, mono.size() - at);
        state.process(mono.data() + at, static_cast<unsigned long>(n));
    }
    std::vector<int16_t> out;
    state.ring->drain([&out](const int16_t* p, std::size_t n) {
        out.insert(out.end(), p, p + n);
        return true;
    });
    owner.is_running = false;
    return out;
}

// Not a timing: what a microphone's stream writes for the test signals.
void BM_level_control_figures(benchmark::State& bm)
{
    using namespace test_signals;
    const int rate = 48000;
    const size_t settled = rate / 5;
    for (auto _ : bm) {
        const std::vector<float> speech = speech_like(rate, 10.0, -12.0);
        const Peak speech_peak = peak_of(written(speech));
        bm.counters["speech_in_rms_dBFS"] = to_db(rms_of(speech));
        bm.counters["speech_peak_dBFS"] = speech_peak.dbfs();
        bm.counters["speech_full_scale"] = speech_peak.full_scale;

        const std::vector<int16_t> loud = written(sine_wave(rate, 2.0, 1000.0, -6.0));
        bm.counters["sine-6_THD_pct"] = 100.0 * thd_of(loud, settled, size_t(rate), 1000.0, rate);
        bm.counters["sine-6_peak_dBFS"] = peak_of(loud).dbfs();

        const std::vector<float> quiet_in = sine_wave(rate, 2.0, 1000.0, -40.0);
        const std::vector<int16_t> quiet = written(quiet_in);
        bm.counters["sine-40_lift_dB"] = to_db(rms_of(quiet, settled) / rms_of(quiet_in, settled));
        bm.counters["sine-40_THD_pct"] = 100.0 * thd_of(quiet, settled, size_t(rate), 1000.0, rate);
    }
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
BENCHMARK(BM_block_callback_mono_speech)
    ->Iterations(BLOCKS)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_block_callback_stereo_loud_tone)
    ->Iterations(BLOCKS)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_level_control_figures)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_level_meter_publish)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
