#pragma once

#include <cstddef>
#include <cstdint>

// Helpers shared by AudioRecorderThread::_resample and the chunked mixdown, so that both walk
// the same positions with the same arithmetic and give bit-identical samples.

// The number of samples _resample gives for n samples from orig_sr to target_sr: n itself when
// nothing is resampled (equal rates, n <= 1, or fewer than one output sample), else
// floor(n * target_sr / orig_sr) with the product formed exactly.
std::int64_t resampled_length(std::int64_t n, int orig_sr, int target_sr);

// Linear interpolation between a[j] and a[j + 1] at x, where j = floor(x).
inline double interpolate_at(double a_j, double a_j1, double x, std::int64_t j)
{
    return a_j + (a_j1 - a_j) * (x - static_cast<double>(j));
}

// How many samples the mixdown reads from each spool file at a time (default 64 Ki).
// Tests make it tiny so that window boundaries fall everywhere; 0 restores the default.
// Values below 2 are raised to 2, since an interpolation needs two neighbouring samples.
void set_mixdown_chunk_samples(std::size_t samples);
std::size_t mixdown_chunk_samples();
