#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>

// Wall clock and local time of day, replaceable by tests.
class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since the Unix epoch, with fraction.
    virtual double wall_seconds() const = 0;
    // The local date and time.
    virtual QDateTime local_now() const = 0;
    // Nanoseconds on the steady clock that the audio callbacks stamp their blocks with
    // (steady_clock_ns()); tests that script those stamps replace it.
    virtual std::int64_t steady_ns() const;
};

// The steady clock itself (std::chrono::steady_clock), free to read on an audio thread.
std::int64_t steady_clock_ns() noexcept;

// The clock in use; the system clock unless a test installed another.
const Clock& app_clock();
// Installs a clock (not owned); nullptr restores the system clock.
void set_app_clock(const Clock* clock);

// A length of time as the window shows it, "HH:MM:SS", whole seconds (cut, never rounded up);
// negative lengths read as zero.
QString clock_text(double seconds);
