#include "session/recovery_jobs.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <memory>
#include <utility>

RecoveryScanResult scan_for_recoveries(
    const QString& folder, qint64 own_pid, const std::atomic<bool>* abandon, int budget_ms)
{
    RecoveryScanResult found;
    QStringList markers;
    const auto abandoned = [abandon] { return abandon && abandon->load(); };
    for (FoundRecording& rec : find_abandoned_recordings(folder, own_pid)) {
        if (abandoned())
            return {};
        if (rec.problem.isEmpty()) {
            if (rec.manifest) {
                // The length stats every spool file: measured here, not where the offer is shown.
                QElapsedTimer spent;
                spent.start();
                const std::optional<double> seconds = rec.manifest->duration_seconds_within(
                    [&] { return abandoned() || budget_ms <= 0 || spent.hasExpired(budget_ms); });
                if (abandoned())
                    return {};
                const double offered = seconds ? *seconds : rec.manifest->longest_track_seconds();
                found.recoverable.push_back({ std::move(*rec.manifest), offered });
            }
            continue;
        }
        const QString marker = rec.path + REPORTED_SUFFIX;
        if (QFileInfo::exists(marker))
            continue;
        ++found.problem_count;
        if (found.problems.size() < SHOWN_PROBLEMS)
            found.problems.append(rec.problem);
        markers.append(marker);
    }
    if (abandoned())
        return {};
    // The count in the box reports the others too, so they are marked as well: a folder of
    // broken manifests is reported at one start, not a few of them at every start. Only once the
    // scan is through: an abandoned scan shows nothing, so it marks nothing as shown.
    // Created exclusively: in the shared folder a link at this name must not be followed.
    for (const QString& marker : markers) {
        QFile mark(marker);
        if (mark.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            mark.close();
    }
    return found;
}

DiscardResult discard_recordings(const std::vector<RecoveryManifest>& recordings)
{
    DiscardResult result;
    for (const RecoveryManifest& m : recordings) {
        QString error;
        if (delete_recording(m, &error))
            continue;
        ++result.failed;
        if (result.errors.size() < SHOWN_PROBLEMS)
            result.errors.append(error);
    }
    return result;
}

RecoveryJobs::RecoveryJobs(QObject* parent)
    : QObject(parent)
{
}

RecoveryJobs::~RecoveryJobs()
{
    _waiting.clear();
    _abandon->store(true);
    if (_thread) {
        _thread->wait();
        delete _thread;
    }
}

void RecoveryJobs::scan(const QString& folder, qint64 own_pid)
{
    auto found = std::make_shared<RecoveryScanResult>();
    _enqueue({ [found, folder, own_pid, abandon = _abandon] {
                  *found = scan_for_recoveries(folder, own_pid, abandon.get());
              },
        [this, found] { emit scanned(*found); } });
}

void RecoveryJobs::discard(std::vector<RecoveryManifest> recordings)
{
    auto result = std::make_shared<DiscardResult>();
    auto given = std::make_shared<const std::vector<RecoveryManifest>>(std::move(recordings));
    _enqueue({ [result, given] { *result = discard_recordings(*given); },
        [this, result] { emit discarded(*result); } });
}

void RecoveryJobs::_enqueue(Job job)
{
    _waiting.push_back(std::move(job));
    if (!_thread)
        _start_next();
}

void RecoveryJobs::_start_next()
{
    if (_waiting.empty())
        return;
    _running = std::move(_waiting.front());
    _waiting.pop_front();
    _thread = QThread::create(_running.run);
    // Emitted on the job's thread, delivered on this object's.
    connect(_thread, &QThread::finished, this, &RecoveryJobs::_on_thread_finished);
    _thread->start();
}

void RecoveryJobs::_on_thread_finished()
{
    // finished() comes just before the thread's last steps; the wait covers those.
    _thread->wait();
    delete _thread;
    _thread = nullptr;
    const std::function<void()> deliver = std::move(_running.deliver);
    _running = {};
    // Started before the result is handed out: the window may sit in a modal box meanwhile.
    _start_next();
    deliver();
}
