/*
 * Turns steady-clock times into recorded seconds and back by removing or reinserting the pauses,
 * which time_at_active needs in start order and without overlap.
 */
#include "engine/timeline.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double NS = 1e-9;

} // namespace

double Timeline::active_seconds(std::int64_t t_ns) const
{
    if (t_ns <= start_ns)
        return 0.0;
    std::int64_t paused = 0;
    for (const PauseWindow& p : pauses) {
        const std::int64_t from = std::min(p.start_ns, t_ns);
        // An open pause runs up to t_ns, and one that begins later shrinks to zero length.
        const std::int64_t to = std::min(p.end_ns != 0 ? p.end_ns : t_ns, t_ns);
        paused += std::max<std::int64_t>(to - from, 0);
    }
    return static_cast<double>(t_ns - start_ns - paused) * NS;
}

std::int64_t Timeline::time_at_active(double active) const
{
    std::int64_t t = start_ns;
    double left = active;
    for (const PauseWindow& p : pauses) {
        const double before = static_cast<double>(p.start_ns - t) * NS;
        // With start 10 s and a pause from 14 to 20 s, 7 active seconds leave 3 after the pause
        // and give 23 s; exactly 4 stops here and gives 14 s.
        if (left <= before)
            break;
        left -= before;
        if (p.end_ns == 0)
            return p.start_ns;
        t = p.end_ns;
    }
    return t + static_cast<std::int64_t>(std::llround(left / NS));
}

bool Timeline::outside(std::int64_t from_ns, std::int64_t to_ns, std::int64_t margin_ns) const
{
    if (!valid())
        return false;
    if (to_ns + margin_ns <= start_ns)
        return true;
    if (end_ns != 0 && from_ns - margin_ns >= end_ns)
        return true;
    for (const PauseWindow& p : pauses) {
        // The widened interval must fit in one pause; two adjoining pauses are not joined.
        if (from_ns - margin_ns >= p.start_ns && (p.end_ns == 0 || to_ns + margin_ns <= p.end_ns))
            return true;
    }
    return false;
}
