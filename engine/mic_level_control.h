#pragma once

#include <cmath>
#include <cstddef>

// One step of the high-pass filter whose state the caller keeps; a bad sample from a driver is
// read as silence (it would poison the filter for the rest of the stream).
inline double high_pass(float sample, double alpha, double& prev_in, double& prev_out) noexcept
{
    double x = static_cast<double>(sample);
    if (!std::isfinite(x))
        x = 0.0;
    const double y = alpha * ((prev_out + x) - prev_in);
    prev_in = x;
    prev_out = y;
    return y;
}

// One frame of interleaved samples to the filtered mono sample the gain stage takes: averaged in
// single precision as the samples arrive, then through the high-pass filter. The capture
// callback and the listening meters both go through it, so a meter shows what a recording would
// write.
inline double filtered_mono(
    const float* frame, std::size_t width, double alpha, double& prev_in, double& prev_out) noexcept
{
    float mono = frame[0];
    if (width > 1) {
        for (std::size_t c = 1; c < width; ++c)
            mono += frame[c];
        mono /= static_cast<float>(width);
    }
    return high_pass(mono, alpha, prev_in, prev_out);
}

// How much of each input channel goes to the left and to the right of a stereo down-mix. The
// layouts are the ones Windows gives a device of that many channels (PortAudio tells no channel
// map): 3 = L R C, 4 = L R BL BR, 5 = L R C SL SR, 6 = L R C LFE SL SR (5.1),
// 7 = L R C LFE BC SL SR, 8 = L R C LFE BL BR SL SR (7.1). The fronts go to their sides, a centre
// (front or back) to both at -3 dB, the low-frequency channel is left out (a stereo pair plays
// nothing of it the others do not carry), every other channel to its side at -3 dB. Each side is
// then scaled so that its weights add up to 1, so the down-mix never clips what did not clip.
struct StereoWeights {
    float left[8] = {};
    float right[8] = {};
};
inline StereoWeights stereo_weights(std::size_t width) noexcept
{
    // Each channel's place: 'L'eft, 'R'ight, 'C'entre, 'F' the low-frequency channel, 'l' and
    // 'r' the surround channels of each side.
    static const char* const LAYOUTS[9]
        = { "", "C", "LR", "LRC", "LRlr", "LRClr", "LRCFlr", "LRCFClr", "LRCFlrlr" };
    StereoWeights w;
    const std::size_t n = width < 8 ? width : 8;
    constexpr float HALF_POWER = 0.70710678f;
    float left_sum = 0.0f;
    float right_sum = 0.0f;
    for (std::size_t c = 0; c < n; ++c) {
        float l = 0.0f;
        float r = 0.0f;
        switch (LAYOUTS[n][c]) {
        case 'L':
            l = 1.0f;
            break;
        case 'R':
            r = 1.0f;
            break;
        case 'C':
            l = r = HALF_POWER;
            break;
        case 'l':
            l = HALF_POWER;
            break;
        case 'r':
            r = HALF_POWER;
            break;
        default:
            break;
        }
        w.left[c] = l;
        w.right[c] = r;
        left_sum += l;
        right_sum += r;
    }
    for (std::size_t c = 0; c < n; ++c) {
        w.left[c] /= left_sum > 0.0f ? left_sum : 1.0f;
        w.right[c] /= right_sum > 0.0f ? right_sum : 1.0f;
    }
    return w;
}

// The high-pass filter's state for one channel.
struct HighPass {
    double prev_in = 0.0;
    double prev_out = 0.0;

    double filter(float sample, double alpha) noexcept
    {
        return high_pass(sample, alpha, prev_in, prev_out);
    }
};

// One frame of interleaved samples to a filtered stereo pair: its own two channels, or the
// down-mix of more by the weights.
inline void filtered_stereo(const float* frame, std::size_t width, const StereoWeights& weights,
    double alpha, HighPass (&filters)[2], double& left, double& right) noexcept
{
    float l = frame[0];
    float r = frame[1];
    if (width > 2) {
        l = 0.0f;
        r = 0.0f;
        const std::size_t n = width < 8 ? width : 8;
        for (std::size_t c = 0; c < n; ++c) {
            l += weights.left[c] * frame[c];
            r += weights.right[c] * frame[c];
        }
    }
    left = filters[0].filter(l, alpha);
    right = filters[1].filter(r, alpha);
}

// The gain stage of one input stream, between the high-pass filter and the conversion to 16 bits.
//
// A microphone delivers a weak signal and is lifted by up to max_gain, but loud input must not be
// driven into the converter's limit: an automatic level control lowers the gain as soon as a
// sample would pass the ceiling (the attack takes effect on that very sample, so nothing ever goes
// past it), holds it while the peaks keep coming close to the ceiling, and lets it rise again
// slowly once they stop. Quiet input never reaches the ceiling and gets exactly max_gain, so it
// comes out as it always did; a steady tone sees a steady gain, so it keeps its shape.
//
// A stream made with limiting off (the computer's sound, at gain 1.0) is a plain volume stage: it
// keeps its level and is clipped at full scale as before.
//
// apply() runs on the audio thread: it allocates nothing, takes no lock and throws nothing. The
// object is made, with the stream's rate, before its stream opens and belongs to that stream's
// callback alone.
class MicLevelControl {
public:
    // The loudest a limited sample comes out at volume 100 %: -1 dBFS.
    static constexpr double CEILING = 0.89125093813374556;
    // Peaks within 2 dB of the ceiling keep the gain where it is.
    static constexpr double HOLD_LEVEL = CEILING * 0.79432823472428150;
    // How long the gain stays down after the last peak near the ceiling: longer than the period
    // of anything the high-pass filter lets through, so a tone's gain never moves between its
    // peaks.
    static constexpr double HOLD_SECONDS = 0.1;
    // How fast the gain comes back once the input has become quieter.
    static constexpr double RELEASE_DB_PER_SECOND = 6.0;

    // limiting false: the gain is max_gain always, and the result is clipped to full scale.
    MicLevelControl(double max_gain, bool limiting, int sample_rate) noexcept;

    // The hold and the release are worked out once per this many samples; the attack, which
    // keeps every sample under the ceiling, on every sample.
    static constexpr int STEP_SAMPLES = 32;

    // One filtered sample through the gain and the volume factor; the result lies within
    // [-1.0, 1.0]. The volume is applied after the level control, so the user's volume still
    // scales what is written, and at volume 100 % or less a limited stream stays at or under
    // the ceiling.
    double apply(double y, double volume) noexcept
    {
        const double gain = _gain_for(y < 0.0 ? -y : y);
        return _scaled(y, volume, gain);
    }

    // A stereo frame: one gain for both channels, set by the louder, so that the image does
    // not move when one side is loud.
    void apply_pair(double& left, double& right, double volume) noexcept
    {
        const double l = left < 0.0 ? -left : left;
        const double r = right < 0.0 ? -right : right;
        const double gain = _gain_for(l > r ? l : r);
        left = _scaled(left, volume, gain);
        right = _scaled(right, volume, gain);
    }

    // What a steady input whose peaks reach `magnitude` comes out at once the gain has settled:
    // for a meter that is told only the peaks, not the samples.
    double settled_peak(double magnitude, double volume) const noexcept
    {
        const double gain
            = _limiting && magnitude * _max_gain > CEILING ? CEILING / magnitude : _max_gain;
        return _scaled(magnitude, volume, gain);
    }

    // The gain the next sample starts from; max_gain when nothing loud came.
    double gain() const noexcept { return _limiting ? _gain : _max_gain; }
    double max_gain() const noexcept { return _max_gain; }
    bool limiting() const noexcept { return _limiting; }

private:
    // The gain for a sample (or frame) of this magnitude; a step of the hold and the release is
    // counted for each.
    double _gain_for(double magnitude) noexcept
    {
        if (!_limiting)
            return _max_gain;
        if (magnitude * _gain > CEILING)
            _gain = CEILING / magnitude;
        _step_peak = magnitude > _step_peak ? magnitude : _step_peak;
        if (++_step_count == STEP_SAMPLES)
            _end_step();
        return _gain;
    }

    // In this order, so that a stream below the ceiling is bit for bit what a fixed gain gave
    // it.
    static double _scaled(double y, double volume, double gain) noexcept
    {
        const double v = y * volume * gain;
        return v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v);
    }

    // Peaks near the ceiling in the last step hold the gain; after the hold it rises.
    void _end_step() noexcept
    {
        if (_step_peak * _gain > HOLD_LEVEL) {
            _hold = _hold_steps;
        } else if (_hold > 0) {
            --_hold;
        } else if (_gain < _max_gain) {
            _gain *= _release_step;
            if (_gain > _max_gain)
                _gain = _max_gain;
        }
        _step_peak = 0.0;
        _step_count = 0;
    }

    double _max_gain;
    bool _limiting;
    double _gain;
    double _release_step; // the gain's factor per step while it rises
    int _hold_steps;
    int _hold = 0;
    double _step_peak = 0.0; // the largest input magnitude of the step so far
    int _step_count = 0;
};
