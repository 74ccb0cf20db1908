#pragma once

#include "engine/level_monitor.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scoped_seams.h"
#include "ui/main_window.h"

#include <QDir>
#include <QObject>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

// Lets the events run until the window has shown the devices of every listing asked for so far
// (a refresh lists them on a thread of its own). False if that took longer than `timeout_ms`.
inline bool wait_for_device_list(const MainWindow& window, int timeout_ms = 10000)
{
    return QTest::qWaitFor([&window] { return !window.is_listing_devices(); }, timeout_ms);
}

// Lets the events run until the window's listening streams have opened (or failed to).
inline bool wait_for_listening(const MainWindow& window, int timeout_ms = 10000)
{
    return QTest::qWaitFor([&window] { return !window._level_monitor->is_busy(); }, timeout_ms);
}

// Clicks record once the window's listening streams have opened (or failed), and waits until the
// recording has `count` streams of its own open and started: the ones opened after the click,
// since from then on the listening streams only close. Afterwards the fake's
// stream_for_device() gives the recording's stream of a device. False when the recording did not
// start or its streams did not open.
inline bool record_and_wait_for_streams(MainWindow& window, FakeAudioBackend& backend, int count)
{
    if (!wait_for_listening(window))
        return false;
    const std::size_t first = backend.streams().size();
    window.btn_record->click();
    if (!window.is_recording)
        return false;
    return QTest::qWaitFor(
        [&] { return backend.started_stream_count_since(first) == count; }, 10000);
}

// What the recording window's tests share: home, temporary and save folders and a clock of
// their own for the whole class, and per test a fake backend and a window that cleanup() drops.
// Only header-only pieces, so a test links nothing more than the window itself.
class WindowTestCase : public QObject {
protected:
    // From initTestCase(): the folders and the clock become the program's.
    bool take_seams()
    {
        if (!m_home.isValid() || !m_temp.isValid() || !m_save.isValid())
            return false;
        m_home_guard.emplace(m_home.path());
        m_temp_guard.emplace(m_temp.path());
        m_clock_guard.emplace(&m_clock);
        return true;
    }
    // From cleanupTestCase().
    void give_back_seams()
    {
        m_clock_guard.reset();
        m_temp_guard.reset();
        m_home_guard.reset();
    }
    // A fresh fake backend, installed, for the test to script.
    FakeAudioBackend& new_backend()
    {
        m_backend = std::make_unique<FakeAudioBackend>();
        m_scoped = std::make_unique<ScopedAudioBackend>(m_backend.get());
        return *m_backend;
    }
    // The window on the backend as scripted, saving into the save folder (not shown yet). The
    // temporary folder is emptied first: an earlier test's leftovers would count as this test's
    // files.
    void open_window()
    {
        QDir(m_temp.path()).removeRecursively();
        QDir().mkpath(m_temp.path());
        m_window = std::make_unique<MainWindow>();
        m_window->settings.save_path = m_save.path();
    }
    // The window's listing, after a refresh.
    bool wait_for_device_list() { return m_window && ::wait_for_device_list(*m_window); }
    bool record_and_wait_for_streams(int count)
    {
        return m_window && ::record_and_wait_for_streams(*m_window, *m_backend, count);
    }
    // From cleanup(): the window and the backend go, and the saved files with them.
    void drop_window()
    {
        // A listing that a test left held would keep the window's end waiting.
        if (m_backend)
            m_backend->release_refreshes();
        m_window.reset();
        m_scoped.reset();
        m_backend.reset();
        QDir save(m_save.path());
        for (const QString& f : save.entryList(QDir::Files))
            save.remove(f);
    }

    QTemporaryDir m_home;
    QTemporaryDir m_temp;
    QTemporaryDir m_save;
    FakeClock m_clock;
    std::unique_ptr<FakeAudioBackend> m_backend;
    std::unique_ptr<MainWindow> m_window;

private:
    std::optional<ScopedHomeDir> m_home_guard;
    std::optional<ScopedTempDir> m_temp_guard;
    std::optional<ScopedClock> m_clock_guard;
    std::unique_ptr<ScopedAudioBackend> m_scoped;
};
