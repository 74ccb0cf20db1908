#pragma once

// Test signals of a known level and the measures the level tests and the benchmarks read off what
// was written: peak, full-scale count, RMS and the harmonic distortion of a tone.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace test_signals {

constexpr double PI = 3.14159265358979323846;

inline double from_dbfs(double dbfs) { return std::pow(10.0, dbfs / 20.0); }

inline double to_db(double ratio) { return 20.0 * std::log10(ratio); }

// A sine of this peak, starting at phase 0.
inline std::vector<float> sine_wave(int rate, double seconds, double hz, double peak_dbfs)
{
    const auto n = static_cast<std::size_t>(seconds * rate);
    const double peak = from_dbfs(peak_dbfs);
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(peak * std::sin(2.0 * PI * hz * double(i) / rate));
    return out;
}

// A stand-in for a voice: words of one to three syllables with pauses between them; each syllable
// a gliding fundamental of 100 to 200 Hz with harmonics up to 4 kHz shaped by two formants, a
// soft onset and a longer decay, and now and then a short hiss. Scaled so that its loudest sample
// is exactly peak_dbfs. The same seed gives the same samples on every machine.
inline std::vector<float> speech_like(int rate, double seconds, double peak_dbfs, unsigned seed = 1)
{
    std::uint32_t state = seed * 2654435761u + 12345u;
    const auto uniform = [&state](double lo, double hi) {
        state = state * 1664525u + 1013904223u;
        return lo + (hi - lo) * double(state >> 8) / double(1u << 24);
    };
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<double> mix(n, 0.0);
    std::size_t t = static_cast<std::size_t>(uniform(0.05, 0.2) * rate);
    while (t < n) {
        const int syllables = 1 + static_cast<int>(uniform(0.0, 3.0));
        for (int s = 0; s < syllables && t < n; ++s) {
            const auto len = static_cast<std::size_t>(uniform(0.12, 0.3) * rate);
            const double amplitude = uniform(0.35, 1.0);
            const double f0 = uniform(100.0, 200.0);
            const double glide = uniform(-0.2, 0.2);
            const double f1 = uniform(400.0, 800.0);
            const double f2 = uniform(1100.0, 2200.0);
            double phases[40];
            for (double& p : phases)
                p = uniform(0.0, 2.0 * PI);
            const auto attack = static_cast<std::size_t>(0.03 * rate);
            double phase = 0.0;
            for (std::size_t i = 0; i < len && t + i < n; ++i) {
                const double pos = double(i) / double(len);
                const double f = f0 * (1.0 + glide * pos);
                phase += 2.0 * PI * f / rate;
                const double env = i < attack
                    ? 0.5 - 0.5 * std::cos(PI * double(i) / attack)
                    : std::pow(1.0 - double(i - attack) / (len - attack), 0.6);
                double v = 0.0;
                for (int k = 1; k < 40 && k * f < 4000.0; ++k) {
                    const double fk = k * f;
                    const double w = (1.0 / k)
                        * (0.3 + 2.0 * std::exp(-std::pow((fk - f1) / 180.0, 2))
                            + 1.2 * std::exp(-std::pow((fk - f2) / 250.0, 2)));
                    v += w * std::sin(k * phase + phases[k]);
                }
                mix[t + i] += amplitude * env * v;
            }
            // A hiss before some syllables.
            if (uniform(0.0, 1.0) < 0.3) {
                const auto hiss = static_cast<std::size_t>(0.05 * rate);
                double prev = 0.0;
                for (std::size_t i = 0; i < hiss && t + len + i < n; ++i) {
                    const double white = uniform(-1.0, 1.0);
                    mix[t + len + i] += 0.15 * amplitude * (white - prev);
                    prev = white;
                }
            }
            t += len + static_cast<std::size_t>(uniform(0.03, 0.08) * rate);
        }
        t += static_cast<std::size_t>(uniform(0.15, 0.6) * rate);
    }
    double loudest = 0.0;
    for (double v : mix)
        loudest = std::max(loudest, std::abs(v));
    const double scale = loudest > 0.0 ? from_dbfs(peak_dbfs) / loudest : 0.0;
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(mix[i] * scale);
    return out;
}

// A fan's steady noise: pink noise (Paul Kellet's three poles) under a gentle low-pass, with
// the blades' hum at 120 Hz a quarter of its level; scaled to rms_dbfs. Seeded as speech_like.
inline std::vector<float> fan_noise(int rate, double seconds, double rms_dbfs, unsigned seed = 1)
{
    std::uint32_t state = seed * 2246822519u + 374761393u;
    const auto white = [&state] {
        state = state * 1664525u + 1013904223u;
        return double(state >> 8) / double(1u << 23) - 1.0;
    };
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<double> x(n);
    double b0 = 0.0, b1 = 0.0, b2 = 0.0, low = 0.0, energy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = white();
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        low += 0.3 * (b0 + b1 + b2 + w * 0.1848 - low);
        x[i] = low;
        energy += low * low;
    }
    const double pink_rms = n > 0 ? std::sqrt(energy / double(n)) : 1.0;
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double hum = 0.25 * std::sqrt(2.0) * std::sin(2.0 * PI * 120.0 * double(i) / rate);
        out[i]
            = static_cast<float>(from_dbfs(rms_dbfs) * (x[i] / pink_rms + hum) / std::sqrt(1.0625));
    }
    return out;
}

// The magnitude of the largest sample, and how many samples sit at full scale (±32767 or
// -32768).
struct Peak {
    int magnitude = 0;
    int full_scale = 0;
    double dbfs() const { return to_db(std::max(magnitude, 1) / 32767.0); }
};

inline Peak peak_of(const std::vector<int16_t>& samples, std::size_t from = 0)
{
    Peak p;
    for (std::size_t i = from; i < samples.size(); ++i) {
        const int m = std::abs(int(samples[i]));
        p.magnitude = std::max(p.magnitude, m);
        p.full_scale += m >= 32767 ? 1 : 0;
    }
    return p;
}

// RMS as a fraction of full scale.
inline double rms_of(const std::vector<int16_t>& samples, std::size_t from = 0)
{
    double sum = 0.0;
    for (std::size_t i = from; i < samples.size(); ++i)
        sum += double(samples[i]) * samples[i];
    const std::size_t n = samples.size() > from ? samples.size() - from : 1;
    return std::sqrt(sum / double(n)) / 32767.0;
}

inline double rms_of(const std::vector<float>& samples, std::size_t from = 0)
{
    double sum = 0.0;
    for (std::size_t i = from; i < samples.size(); ++i)
        sum += double(samples[i]) * samples[i];
    const std::size_t n = samples.size() > from ? samples.size() - from : 1;
    return std::sqrt(sum / double(n));
}

// Amplitude of the component at hz in samples [from, from + count).
inline double tone_amplitude(
    const std::vector<int16_t>& samples, std::size_t from, std::size_t count, double hz, int rate)
{
    const double w = 2.0 * PI * hz / rate;
    double re = 0.0;
    double im = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double x = samples[from + i];
        re += x * std::cos(w * double(i));
        im -= x * std::sin(w * double(i));
    }
    return 2.0 * std::sqrt(re * re + im * im) / double(count);
}

// Total harmonic distortion of a tone of hz in samples [from, from + count), with count a whole
// number of its periods: the second to tenth harmonics against the fundamental, as a fraction.
inline double thd_of(
    const std::vector<int16_t>& samples, std::size_t from, std::size_t count, double hz, int rate)
{
    const double fundamental = tone_amplitude(samples, from, count, hz, rate);
    double harmonics = 0.0;
    for (int k = 2; k <= 10 && k * hz < rate / 2.0; ++k) {
        const double a = tone_amplitude(samples, from, count, k * hz, rate);
        harmonics += a * a;
    }
    return fundamental > 0.0 ? std::sqrt(harmonics) / fundamental : 1.0;
}

} // namespace test_signals
