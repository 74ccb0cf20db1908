#pragma once

#include "engine/audio_recorder_thread.h"

#include <algorithm>

// The capture path's rule for the first sample a fresh microphone stream writes for input x: the
// high-pass filter starts from rest (y = alpha * x), then the volume and the fixed input gain,
// clipping, and truncation to 16 bits.
inline int first_sample_written(float x, double volume_factor)
{
    const double y = 0.995 * static_cast<double>(x);
    double v = y * volume_factor * AudioRecorderThread::INPUT_GAIN;
    v = std::max(-1.0, std::min(1.0, v));
    return static_cast<int>(v * 32767.0);
}
