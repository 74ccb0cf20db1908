#include "core/clock.h"

#include <atomic>
#include <chrono>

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
