#pragma once

#include "engine/recording.h"

#include <QMutex>
#include <QMutexLocker>

#include <atomic>
#include <cstdint>
#include <optional>

// How far a running capture has got, for whoever follows it while it runs (a live save). The
// capture and its followers share it, so it outlives whichever of them ends first. Any thread.
class CaptureProgress {
public:
    // The recording as its streams opened: its devices, spool and timing files and rates.
    std::optional<Recording> started() const
    {
        QMutexLocker lock(&m_mutex);
        return m_started;
    }
    void set_started(const Recording& recording)
    {
        QMutexLocker lock(&m_mutex);
        m_started = recording;
    }

    Timeline timeline() const
    {
        QMutexLocker lock(&m_mutex);
        return m_timeline;
    }
    void set_timeline(const Timeline& timeline)
    {
        QMutexLocker lock(&m_mutex);
        m_timeline = timeline;
    }

    // Every block that arrived by this steady time is in its spool and timing files, written
    // through to the system.
    std::int64_t stamps_known_ns() const { return m_known_ns.load(std::memory_order_acquire); }
    void set_stamps_known_ns(std::int64_t ns) { m_known_ns.store(ns, std::memory_order_release); }

private:
    mutable QMutex m_mutex;
    std::optional<Recording> m_started; // under m_mutex
    Timeline m_timeline;                // under m_mutex
    std::atomic<std::int64_t> m_known_ns { 0 };
};
