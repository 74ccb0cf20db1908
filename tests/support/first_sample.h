#pragma once

#include "engine/audio_recorder_thread.h"
#include "engine/mic_level_control.h"

#include <algorithm>
#include <cmath>

// The capture path's rule for the first sample a fresh microphone stream writes for input x: the
// high-pass filter starts from rest (y = alpha * x), the level control lifts it by the input gain
// unless that would pass its ceiling (then it is brought down to the ceiling on that very
// sample), then the volume, clipping, and truncation to 16 bits.
inline int first_sample_written(float x, double volume_factor)
{
    const double y = 0.995 * static_cast<double>(x);
    double gain = AudioRecorderThread::INPUT_GAIN;
    if (std::abs(y) * gain > MicLevelControl::CEILING)
        gain = MicLevelControl::CEILING / std::abs(y);
    double v = y * volume_factor * gain;
    v = std::max(-1.0, std::min(1.0, v));
    return static_cast<int>(v * 32767.0);
}
