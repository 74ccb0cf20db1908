#pragma once

#include <QDateTime>
#include <QString>

// Wall clock and local time of day, replaceable by tests.
class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since the Unix epoch, with fraction.
    virtual double wall_seconds() const = 0;
    // The local date and time.
    virtual QDateTime local_now() const = 0;
};

// The clock in use; the system clock unless a test installed another.
const Clock& app_clock();
// Installs a clock (not owned); nullptr restores the system clock.
void set_app_clock(const Clock* clock);

// A length of time as the window shows it, "HH:MM:SS", whole seconds (cut, never rounded up);
// negative lengths read as zero.
QString clock_text(double seconds);
