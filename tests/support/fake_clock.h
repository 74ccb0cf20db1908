#pragma once

#include "core/clock.h"

// A clock that stands still until a test moves it.
class FakeClock final : public Clock {
public:
    explicit FakeClock(QDateTime start = QDateTime(QDate(2024, 3, 7), QTime(10, 0, 0)))
        : m_now(start)
    {
    }
    double wall_seconds() const override { return m_now.toMSecsSinceEpoch() / 1000.0; }
    QDateTime local_now() const override { return m_now; }

    void set(const QDateTime& t) { m_now = t; }
    void advance_ms(qint64 ms) { m_now = m_now.addMSecs(ms); }

private:
    QDateTime m_now;
};
