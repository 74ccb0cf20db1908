#pragma once

#include "output/recording_writer.h"

#include <QStringList>

#include <QDateTime>
#include <QObject>
#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

class LiveSave;
class QThread;
class QTimer;

// One save waiting or running: the recording, what the window says with its outcome, and the
// file made while it was recorded.
struct QueuedSave {
    SpoolSaveRequest request;
    // Lines for the status line after the save (dropped blocks, clipping, a device lost), and
    // why the recording stopped by itself (a full disk, every device gone), for a box after it.
    QStringList warnings;
    QString stop_notice;
    // The file made while recording, if one was; the save takes it when it is whole and the
    // spool files say the same, and saves from them as usual when not.
    std::shared_ptr<LiveSave> live;
};

// The saves of the window's recordings: one at a time, each on a thread of its own, the next
// waiting its turn. Lives on the GUI thread and tells the window what happened through its
// signals, all emitted on the GUI thread; the window only shows them.
class SaveQueue : public QObject {
    Q_OBJECT

public:
    // Runs first on the saving thread and completes the request, for a recording whose capture
    // is still ending when the save is asked for. Must not touch anything of the GUI thread's.
    using Prepare = std::function<void(QueuedSave&)>;

    explicit SaveQueue(QObject* parent = nullptr);
    // A save is never cut off: waits for the running one. Saves still waiting are dropped;
    // their spool files stay for a later recovery.
    ~SaveQueue() override;

    void enqueue(QueuedSave save, Prepare prepare = {});
    // From the start of a save until its outcome has been handed out.
    bool is_saving() const { return m_thread != nullptr; }
    // The running save's progress, 0 .. 1000.
    int permille() const { return m_permille ? m_permille->load() : 0; }

    // The window was asked to close during a save: it closes once every save has ended.
    void set_close_after_save(bool close) { m_close_after_save = close; }
    bool close_after_save() const { return m_close_after_save; }

    // The save whose outcome was handed out last.
    const QueuedSave& last_save() const { return m_last_save; }
    // Saves the last request again into another folder, named after the time now.
    void retry_in(const QString& folder, const QDateTime& local_time);
    // Removes, off the GUI thread, what saves cut off by a crash left in the folder.
    void remove_stale_files(const QString& folder);

signals:
    // A save has begun; progress follows every 100 ms until it is finished.
    void started();
    void progress(int permille);
    void finished(const SaveOutcome& outcome, const QueuedSave& save);
    // Every save has ended and nothing waits.
    void drained();

private:
    void _start(QueuedSave save, Prepare prepare);
    void _on_done(const SaveOutcome& outcome, const QueuedSave& save);

    QThread* m_thread = nullptr;
    QThread* m_cleaner = nullptr;
    QTimer* m_progress_timer = nullptr; // owned by this object
    std::shared_ptr<std::atomic<int>> m_permille;
    std::deque<std::pair<QueuedSave, Prepare>> m_waiting;
    QueuedSave m_last_save;
    bool m_close_after_save = false;
};
