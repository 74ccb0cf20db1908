/*
 * Converts the hold and release constants to per-step values at the stream's rate.
 */
#include "engine/mic_level_control.h"

#include <cmath>

MicLevelControl::MicLevelControl(double max_gain, bool limiting, int sample_rate) noexcept
    : _max_gain(max_gain)
    , _limiting(limiting)
    , _gain(max_gain)
{
    const double rate = sample_rate > 0 ? static_cast<double>(sample_rate) : 48000.0;
    _release_step = std::pow(10.0, RELEASE_DB_PER_SECOND * STEP_SAMPLES / 20.0 / rate);
    // At 48000 Hz: 0.1 * 48000 / 32 = 150 steps.
    _hold_steps = static_cast<int>(std::lround(HOLD_SECONDS * rate / STEP_SAMPLES));
}
