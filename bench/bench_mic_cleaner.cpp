// CPU per hour of audio of one microphone's cleaning (the echo canceller and the noise
// suppressor, each alone and both), at the mix's usual rates, mono and stereo: how much a save
// and the file made while recording spend on it beside the mixing itself.

#include "engine/mic_cleaner.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

namespace {

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Seconds of CPU per hour of audio, cleaning `seconds` of a speech-like microphone that hears a
// speech-like reference 40 ms late.
double per_hour(int rate, int channels, bool echo, bool noise, double seconds)
{
    const auto n = static_cast<std::size_t>(rate * seconds);
    std::vector<double> far(n);
    std::vector<double> mic(n);
    std::uint32_t state = 12345u;
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / rate;
        const double syllable = std::pow(std::sin(3.14159265 * 4.0 * t), 2.0);
        far[i]
            = 0.3 * syllable * std::sin(2.0 * 3.14159265 * 180.0 * t * (1.0 + 0.02 * std::sin(t)));
        mic[i] = 0.01 * (double(state >> 8) / double(1u << 23) - 1.0);
    }
    const auto delay = static_cast<std::size_t>(0.04 * rate);
    for (std::size_t i = delay; i < n; ++i)
        mic[i] += 0.5 * far[i - delay];
    std::vector<std::unique_ptr<MicCleaner>> cleaners;
    for (int c = 0; c < channels; ++c)
        cleaners.push_back(std::make_unique<MicCleaner>(rate, echo, noise));
    std::vector<double> out(4096);
    const double start = cpu_seconds();
    for (std::size_t at = 0; at < n; at += 4096) {
        const std::size_t count = std::min<std::size_t>(4096, n - at);
        for (auto& cleaner : cleaners) {
            cleaner->push(mic.data() + at, far.data() + at, count);
            cleaner->take(out.data(), cleaner->ready());
        }
    }
    return (cpu_seconds() - start) * 3600.0 / seconds;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    std::printf("CPU seconds per hour of audio, one microphone (%.0f s cleaned each)\n", seconds);
    std::printf("%-8s %-8s %10s %10s %10s\n", "rate", "channels", "echo", "noise", "both");
    for (int rate : { 44100, 48000 }) {
        for (int channels : { 1, 2 }) {
            std::printf("%-8d %-8d %10.1f %10.1f %10.1f\n", rate, channels,
                per_hour(rate, channels, true, false, seconds),
                per_hour(rate, channels, false, true, seconds),
                per_hour(rate, channels, true, true, seconds));
        }
    }
    return 0;
}
