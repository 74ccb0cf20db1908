#pragma once

#include "tests/support/fake_ffmpeg.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>

#include <memory>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <cerrno>
#include <csignal>
#endif

// Other processes for the recovery tests, from the tests' own small program, so that they run
// wherever the tests run, Windows included (no shell, no sleep there).

// The process id of a child that has already ended: an id that names no running process of
// ours, as a recording left by a dead program carries. 0 when no child could be started.
inline qint64 pid_of_an_ended_process(const QString& folder)
{
    const QString program = install_fake_ffmpeg(
        QDir(folder).filePath(QStringLiteral("ended")), { QStringLiteral("run exit 0") });
    if (program.isEmpty())
        return 0;
    QProcess p;
    p.start(program, QStringList());
    if (!p.waitForStarted(5000))
        return 0;
    const qint64 pid = p.processId();
    p.waitForFinished(5000);
    return pid;
}

// A child that runs for `seconds` unless it is killed first, as another recording program
// would; nullptr when it could not be started. Its copy of the program lies in `folder`.
inline std::unique_ptr<QProcess> start_running_process(const QString& folder, int seconds = 30)
{
    const QString program = install_fake_ffmpeg(QDir(folder).filePath(QStringLiteral("running")),
        { QStringLiteral("run sleep %1").arg(seconds) });
    if (program.isEmpty())
        return nullptr;
    auto p = std::make_unique<QProcess>();
    p->start(program, QStringList());
    if (!p->waitForStarted(5000))
        return nullptr;
    return p;
}

// The process runs no more: it is gone, or ended and kept only as a record (a zombie nobody
// reaps, or a process whose handle someone still holds).
inline bool process_ended(qint64 pid)
{
#if defined(Q_OS_WIN)
    const HANDLE process
        = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return true;
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
#elif defined(Q_OS_LINUX)
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) == "Z";
#else
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
#endif
}
