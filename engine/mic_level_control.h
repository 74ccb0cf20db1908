#pragma once

#include <cmath>
#include <cstddef>

// One frame of interleaved samples to the filtered mono sample the gain stage takes: averaged in
// single precision as the samples arrive, a bad sample from a driver read as silence (it would
// poison the filter for the rest of the stream), then through the high-pass filter whose state
// the caller keeps. The capture callback and the listening meters both go through it, so a meter
// shows what a recording would write.
inline double filtered_mono(
    const float* frame, std::size_t width, double alpha, double& prev_in, double& prev_out) noexcept
{
    float mono = frame[0];
    if (width > 1) {
        for (std::size_t c = 1; c < width; ++c)
            mono += frame[c];
        mono /= static_cast<float>(width);
    }
    double x = static_cast<double>(mono);
    if (!std::isfinite(x))
        x = 0.0;
    const double y = alpha * ((prev_out + x) - prev_in);
    prev_in = x;
    prev_out = y;
    return y;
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
        double gain = _max_gain;
        if (_limiting) {
            const double magnitude = y < 0.0 ? -y : y;
            if (magnitude * _gain > CEILING)
                _gain = CEILING / magnitude;
            _step_peak = magnitude > _step_peak ? magnitude : _step_peak;
            if (++_step_count == STEP_SAMPLES)
                _end_step();
            gain = _gain;
        }
        // In this order, so that a stream below the ceiling is bit for bit what a fixed gain
        // gave it.
        const double v = y * volume * gain;
        return v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v);
    }

    // The gain the next sample starts from; max_gain when nothing loud came.
    double gain() const noexcept { return _limiting ? _gain : _max_gain; }
    double max_gain() const noexcept { return _max_gain; }
    bool limiting() const noexcept { return _limiting; }

private:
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
