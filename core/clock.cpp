/*
 * Routes time queries through one replaceable clock and formats lengths of time. app_clock() reads
 * an atomic pointer on each call, and null there selects the built-in system clock. Only the
 * address given to set_app_clock() is kept, so that clock must outlive its use.
 */
#include "core/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

std::int64_t steady_clock_ns() noexcept
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t Clock::steady_ns() const { return steady_clock_ns(); }

namespace {

class SystemClock final : public Clock {
public:
    double wall_seconds() const override
    {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
    QDateTime local_now() const override { return QDateTime::currentDateTime(); }
};

const SystemClock system_clock_instance;
std::atomic<const Clock*> installed_clock { nullptr };

} // namespace

const Clock& app_clock()
{
    const Clock* c = installed_clock.load();
    return c ? *c : system_clock_instance;
}

void set_app_clock(const Clock* clock) { installed_clock.store(clock); }

QString clock_text(double seconds)
{
    // Clamping comes before the floor, so -0.5 gives 0 rather than -1; 3725.9 becomes 3725, shown
    // as 01:02:05.
    const auto t = static_cast<qint64>(std::floor(std::max(0.0, seconds)));
    const QChar zero(QLatin1Char('0'));
    // Two digits is a minimum width: 360000 s reads 100:00:00.
    return QStringLiteral("%1:%2:%3")
        .arg(t / 3600, 2, 10, zero)
        .arg((t % 3600) / 60, 2, 10, zero)
        .arg(t % 60, 2, 10, zero);
}
