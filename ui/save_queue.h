#pragma once

#include "output/recording_writer.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

class QThread;
class QTimer;

// The saves of the window's recordings: one at a time, each on a thread of its own, the next
// waiting its turn. Lives on the GUI thread and tells the window what happened through its
// signals, all emitted on the GUI thread; the window only shows them.
class SaveQueue : public QObject {
    Q_OBJECT

public:
    // Runs first on the saving thread and completes the request, for a recording whose capture
    // is still ending when the save is asked for. Must not touch anything of the GUI thread's.
    using Prepare = std::function<void(SpoolSaveRequest&)>;

    explicit SaveQueue(QObject* parent = nullptr);
    // A save is never cut off: waits for the running one. Saves still waiting are dropped;
    // their spool files stay for a later recovery.
    ~SaveQueue() override;

    void enqueue(SpoolSaveRequest request, Prepare prepare = {});
    // From the start of a save until its outcome has been handed out.
    bool is_saving() const { return m_thread != nullptr; }
    // The running save's progress, 0 .. 1000.
    int permille() const { return m_permille ? m_permille->load() : 0; }

    // The window was asked to close during a save: it closes once every save has ended.
    void set_close_after_save(bool close) { m_close_after_save = close; }
    bool close_after_save() const { return m_close_after_save; }

    // The request of the outcome handed out last.
    const SpoolSaveRequest& last_request() const { return m_last_request; }
    // Saves the last request again into another folder, named after the time now.
    void retry_in(const QString& folder, const QDateTime& local_time);
    // Removes, off the GUI thread, what saves cut off by a crash left in the folder.
    void remove_stale_files(const QString& folder);

signals:
    // A save has begun; progress follows every 100 ms until it is finished.
    void started();
    void progress(int permille);
    void finished(const SaveOutcome& outcome, const SpoolSaveRequest& request);
    // Every save has ended and nothing waits.
    void drained();

private:
    void _start(SpoolSaveRequest request, Prepare prepare);
    void _on_done(const SaveOutcome& outcome, const SpoolSaveRequest& request);

    QThread* m_thread = nullptr;
    QThread* m_cleaner = nullptr;
    QTimer* m_progress_timer = nullptr; // owned by this object
    std::shared_ptr<std::atomic<int>> m_permille;
    std::deque<std::pair<SpoolSaveRequest, Prepare>> m_waiting;
    SpoolSaveRequest m_last_request;
    bool m_close_after_save = false;
};
