#pragma once

#include "core/clock.h"

#include <atomic>
#include <cstdint>

// A clock that stands still until a test moves it. Time that passes moves the wall clock and
// the steady clock alike; a wall clock that is set (jump_wall_ms, or an earlier time given to
// set or advance_ms) moves the wall clock alone, as a time sync or a user's correction does.
class FakeClock final : public Clock {
public:
    explicit FakeClock(QDateTime start = QDateTime(QDate(2024, 3, 7), QTime(10, 0, 0)))
        : m_now(start)
    {
    }
    double wall_seconds() const override { return m_now.toMSecsSinceEpoch() / 1000.0; }
    QDateTime local_now() const override { return m_now; }
    std::int64_t steady_ns() const override { return m_steady_ns.load(); }

    // Time passes up to t; an earlier t sets the wall clock back.
    void set(const QDateTime& t)
    {
        pass(m_now.msecsTo(t));
        m_now = t;
    }
    // Time passes; a negative ms sets the wall clock back.
    void advance_ms(qint64 ms)
    {
        pass(ms);
        m_now = m_now.addMSecs(ms);
    }
    // The wall clock is set forward or back; no time passes.
    void jump_wall_ms(qint64 ms) { m_now = m_now.addMSecs(ms); }
    // The steady clock alone.
    void set_steady_ns(std::int64_t ns) { m_steady_ns.store(ns); }
    void advance_steady_ms(qint64 ms) { m_steady_ns.fetch_add(ms * 1'000'000); }

private:
    void pass(qint64 ms)
    {
        if (ms > 0)
            m_steady_ns += ms * 1'000'000;
    }

    QDateTime m_now;
    // Far from zero, which a time line takes for "no time". Read by the capture's thread too.
    std::atomic<std::int64_t> m_steady_ns { 1'000'000'000'000 };
};
