#pragma once

#include "engine/recovery_manifest.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QThread;

// How many problems a box names one by one; the rest are counted.
constexpr int SHOWN_PROBLEMS = 5;

// A recording that can be saved again, with its length measured where the disk may be read.
struct RecoverableRecording {
    RecoveryManifest manifest;
    double seconds = 0.0;
};

// What the start-up scan found, as plain values for the window.
struct RecoveryScanResult {
    std::vector<RecoverableRecording> recoverable; // oldest first
    // The first SHOWN_PROBLEMS of the unusable recordings that no earlier start reported.
    QStringList problems;
    // All unusable recordings that no earlier start reported, named in problems or not.
    int problem_count = 0;
};

// What discarding a batch of recordings left behind.
struct DiscardResult {
    QStringList errors; // the first SHOWN_PROBLEMS
    int failed = 0;     // recordings of which something stayed
};

// How long the scan measures one recording's length. One whose files take longer (far more
// than any real recording needs) is offered as long as its longest spool file.
constexpr int MANIFEST_SCAN_BUDGET_MS = 10000;

// Finds the recordings of processes that died, measures the recoverable ones and marks every
// unusable one that it counts as reported, so that the next start passes over it. Reads and
// writes the shared temporary folder: never on the GUI thread. Each recording's length is
// measured for at most budget_ms (none at all when it is not above 0). Once *abandon is set it
// stops as soon as it can, and what it found is of no use.
RecoveryScanResult scan_for_recoveries(const QString& folder, qint64 own_pid,
    const std::atomic<bool>* abandon = nullptr, int budget_ms = MANIFEST_SCAN_BUDGET_MS);

// Deletes each recording's files (delete_recording); also disk work.
DiscardResult discard_recordings(const std::vector<RecoveryManifest>& recordings);

// Runs crash recovery's disk work off the GUI thread, one job at a time in the order asked for,
// so that a scan never reads a folder that a discard is still emptying. Lives on the GUI thread:
// scan(), discard() and the result signals happen there; a job's own thread touches only the
// values it was given and a result that no one reads until that thread has ended.
class RecoveryJobs : public QObject {
    Q_OBJECT

public:
    explicit RecoveryJobs(QObject* parent = nullptr);
    // Waits for the running job (it may be creating files in the shared folder), a scan only
    // until it has let go of the file it reads; jobs that have not started are dropped, and
    // their recordings are offered again at the next start.
    ~RecoveryJobs() override;

    void scan(const QString& folder, qint64 own_pid);
    void discard(std::vector<RecoveryManifest> recordings);
    // A job runs or waits; false once the last one's result has been handed out.
    bool is_busy() const { return _thread != nullptr; }

signals:
    void scanned(const RecoveryScanResult& found);
    void discarded(const DiscardResult& result);

private:
    // run() happens on the job's thread, deliver() on the GUI thread once it has ended.
    struct Job {
        std::function<void()> run;
        std::function<void()> deliver;
    };
    void _enqueue(Job job);
    void _start_next();
    void _on_thread_finished();

    std::deque<Job> _waiting;
    Job _running;
    QThread* _thread = nullptr; // owned; runs _running
    // Set on the GUI thread when this goes, read by a running scan.
    std::shared_ptr<std::atomic<bool>> _abandon = std::make_shared<std::atomic<bool>>(false);
};
