#include "session/save_queue.h"

#include "output/live_save.h"

#include <QThread>
#include <QTimer>

#include <exception>
#include <new>

SaveQueue::SaveQueue(QObject* parent)
    : QObject(parent)
    , m_progress_timer(new QTimer(this))
{
    m_progress_timer->setInterval(100);
    connect(m_progress_timer, &QTimer::timeout, this, [this] { emit progress(permille()); });
}

SaveQueue::~SaveQueue()
{
    for (QThread* thread : { m_thread, m_cleaner }) {
        if (thread) {
            thread->wait();
            delete thread;
        }
    }
}

void SaveQueue::remove_stale_files(const QString& folder)
{
    if (m_cleaner || folder.isEmpty())
        return;
    m_cleaner = QThread::create([folder] { remove_stale_working_files(folder); });
    m_cleaner->start();
}

void SaveQueue::enqueue(QueuedSave save, Prepare prepare)
{
    if (m_thread) {
        // One save at a time; the next (say, a second recovered recording) waits its turn.
        m_waiting.push_back({ std::move(save), std::move(prepare) });
        return;
    }
    _start(std::move(save), std::move(prepare));
}

void SaveQueue::retry_in(const QString& folder, const QDateTime& local_time)
{
    // From the spool files: a file made while recording was either taken or given up.
    QueuedSave retry = m_last_save;
    retry.live.reset();
    retry.request.save_folder = folder;
    retry.request.local_time = local_time;
    enqueue(std::move(retry));
}

void SaveQueue::_start(QueuedSave save, Prepare prepare)
{
    m_permille = std::make_shared<std::atomic<int>>(0);
    auto permille = m_permille;
    // The thread reaches back only through a queued call into this object, which outlives it:
    // the destructor waits for it.
    SaveQueue* const self = this;
    m_thread = QThread::create([self, save = std::move(save), prepare = std::move(prepare),
                                   permille]() mutable {
        SaveOutcome outcome;
        try {
            if (prepare)
                prepare(save);
            outcome = save_at_stop(save.request, save.live.get(), [permille](double fraction) {
                permille->store(static_cast<int>(fraction * 1000.0));
            });
        } catch (...) {
            // Nothing may escape the thread; the spool files are still in place.
            outcome = SaveOutcome();
            outcome.kind = SaveOutcome::Kind::Failed;
            outcome.spool_kept = true;
            try {
                std::rethrow_exception(std::current_exception());
            } catch (const std::bad_alloc&) {
                outcome.error = tr("内存不足；录音临时文件已保留");
            } catch (...) {
                outcome.error = tr("未知错误；录音临时文件已保留");
            }
        }
        // The file made while recording is taken or given up by now, or never was (the prepare
        // threw): its end (its encoder's, its working folder's removal) is this thread's, never
        // the GUI thread's, where the last copy of the save would otherwise let go of it.
        save.live.reset();
        QMetaObject::invokeMethod(
            self, [self, outcome, save] { self->_on_done(outcome, save); }, Qt::QueuedConnection);
    });
    emit started();
    emit progress(0);
    m_progress_timer->start();
    m_thread->start();
}

void SaveQueue::_on_done(const SaveOutcome& outcome, const QueuedSave& save)
{
    m_progress_timer->stop();
    if (m_thread) {
        m_thread->wait(); // its last act was to send this result
        delete m_thread;
        m_thread = nullptr;
    }
    m_permille.reset();
    m_last_save = save;
    m_last_save.live.reset(); // taken or given up; a retry saves from the spool files
    emit finished(outcome, save);

    // The outcome may have asked for another save (a retry elsewhere), which then runs first.
    if (!m_thread && !m_waiting.empty()) {
        auto next = std::move(m_waiting.front());
        m_waiting.pop_front();
        _start(std::move(next.first), std::move(next.second));
        return;
    }
    if (!m_thread)
        emit drained();
}
