#include "engine/timeline.h"

#include "engine/time_math.h"

#include <algorithm>
#include <cmath>
#include <limits>

// The times come from a manifest as well as from the running capture, so every step saturates
// rather than overflows.

double Timeline::active_seconds(std::int64_t t_ns) const
{
    if (t_ns <= start_ns)
        return 0.0;
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    // In whole nanoseconds while they fit, which keeps every ordinary recording's figures exact;
    // in seconds beyond.
    const std::int64_t span = saturating_sub(t_ns, start_ns);
    bool exact = span != most;
    std::int64_t paused = 0;
    double paused_s = 0.0;
    for (const PauseWindow& p : pauses) {
        const std::int64_t from = std::min(p.start_ns, t_ns);
        const std::int64_t to = std::min(p.end_ns != 0 ? p.end_ns : t_ns, t_ns);
        if (to <= from)
            continue;
        const std::int64_t d = saturating_sub(to, from);
        paused_s += seconds_between(from, to);
        exact = exact && d != most && paused <= most - d;
        if (exact)
            paused += d;
    }
    // Pauses that overlap (a damaged manifest) never make the time negative.
    if (exact)
        return std::max(0.0, static_cast<double>(span - paused) * 1e-9);
    return std::max(0.0, seconds_between(start_ns, t_ns) - paused_s);
}

std::int64_t Timeline::time_at_active(double active) const
{
    std::int64_t t = start_ns;
    double left = active;
    for (const PauseWindow& p : pauses) {
        const double before = seconds_between(t, p.start_ns);
        if (left <= before)
            break;
        left -= before;
        if (p.end_ns == 0)
            return p.start_ns;
        t = p.end_ns;
    }
    // Beyond some decades the nanoseconds no longer fit on their own: the sum is taken whole.
    if (!(std::abs(left) < 1e9))
        return std::isnan(left) ? t : clamped_int64(static_cast<double>(t) + left / 1e-9);
    return saturating_add(t, ns_from_seconds(left));
}

bool Timeline::outside(std::int64_t from_ns, std::int64_t to_ns, std::int64_t margin_ns) const
{
    if (!valid())
        return false;
    if (saturating_add(to_ns, margin_ns) <= start_ns)
        return true;
    if (end_ns != 0 && saturating_sub(from_ns, margin_ns) >= end_ns)
        return true;
    for (const PauseWindow& p : pauses) {
        if (saturating_sub(from_ns, margin_ns) >= p.start_ns
            && (p.end_ns == 0 || saturating_add(to_ns, margin_ns) <= p.end_ns))
            return true;
    }
    return false;
}

bool Timeline::well_formed() const
{
    if (end_ns != 0 && end_ns < start_ns)
        return false;
    std::int64_t after = start_ns;
    for (std::size_t i = 0; i < pauses.size(); ++i) {
        const PauseWindow& p = pauses[i];
        if (p.start_ns < after || (end_ns != 0 && p.start_ns > end_ns))
            return false;
        if (p.end_ns == 0) {
            if (i + 1 != pauses.size())
                return false;
            continue;
        }
        if (p.end_ns < p.start_ns)
            return false;
        after = p.end_ns;
    }
    return true;
}

Timeline Timeline::well_formed_part() const
{
    Timeline t = *this;
    if (t.end_ns != 0 && t.end_ns < t.start_ns)
        t.end_ns = 0;
    if (t.known_until_ns < t.start_ns)
        t.known_until_ns = 0;
    if (!t.well_formed())
        t.pauses.clear();
    return t;
}
