#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

// Arithmetic on steady-clock nanoseconds and frame counts read back from files: a timing file or
// a manifest may hold any value at all, so nothing here overflows a signed integer or converts a
// double that does not fit. Results saturate at the ends of their type.

// a + b, held at the ends of the range.
inline std::int64_t saturating_add(std::int64_t a, std::int64_t b)
{
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    if (b > 0 && a > most - b)
        return most;
    if (b < 0 && a < least - b)
        return least;
    return a + b;
}

// a - b, held at the ends of the range.
inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b)
{
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    if (b < 0 && a > most + b)
        return most;
    if (b > 0 && a < least + b)
        return least;
    return a - b;
}

// A double as an integer of 64 bits, rounded to nearest: NaN gives 0, and what lies beyond the
// range its nearer end (a plain cast of those is undefined).
inline std::int64_t clamped_int64(double v)
{
    if (std::isnan(v))
        return 0;
    // 2^63 is exact in a double; every double below it converts.
    constexpr double limit = 9223372036854775808.0;
    const double r = std::round(v);
    if (r >= limit)
        return std::numeric_limits<std::int64_t>::max();
    if (r < -limit)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

// The same towards the floor and the ceiling (for frame positions).
inline std::int64_t clamped_floor(double v) { return clamped_int64(std::floor(v)); }
inline std::int64_t clamped_ceil(double v) { return clamped_int64(std::ceil(v)); }

// A double as an unsigned frame count: NaN and anything below zero give 0.
inline std::uint64_t clamped_uint64(double v)
{
    if (std::isnan(v) || v <= 0.0)
        return 0;
    // 2^64 is exact in a double.
    constexpr double limit = 18446744073709551616.0;
    if (v >= limit)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// Seconds from `from_ns` to `to_ns`, for any two values.
inline double seconds_between(std::int64_t from_ns, std::int64_t to_ns)
{
    const std::int64_t d = saturating_sub(to_ns, from_ns);
    if (d != std::numeric_limits<std::int64_t>::max()
        && d != std::numeric_limits<std::int64_t>::min())
        return static_cast<double>(d) * 1e-9;
    return (static_cast<double>(to_ns) - static_cast<double>(from_ns)) * 1e-9;
}

// Nanoseconds in `seconds`, held within the range (NaN gives 0).
inline std::int64_t ns_from_seconds(double seconds) { return clamped_int64(seconds / 1e-9); }
