#pragma once

#include "core/clock.h"

#include <atomic>
#include <cstdint>

// A clock that stands still until a test moves it. Its steady clock is the system's until a test
// sets it; from then on it too stands still until moved, and other threads (a recording's
// worker) may read it while the test moves it.
class FakeClock final : public Clock {
public:
    explicit FakeClock(QDateTime start = QDateTime(QDate(2024, 3, 7), QTime(10, 0, 0)))
        : m_now(start)
    {
    }
    double wall_seconds() const override { return m_now.toMSecsSinceEpoch() / 1000.0; }
    QDateTime local_now() const override { return m_now; }

    std::int64_t steady_ns() const override
    {
        const std::int64_t t = m_steady_ns.load();
        return t != 0 ? t : steady_clock_ns();
    }

    void set(const QDateTime& t) { m_now = t; }
    void advance_ms(qint64 ms) { m_now = m_now.addMSecs(ms); }
    void set_steady_ns(std::int64_t ns) { m_steady_ns.store(ns); }
    void advance_steady_ms(qint64 ms) { m_steady_ns.fetch_add(ms * 1'000'000); }

private:
    QDateTime m_now;
    std::atomic<std::int64_t> m_steady_ns { 0 };
};
