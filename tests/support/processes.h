#pragma once

#include <QProcess>
#include <QString>

// The process id of a child that has already ended: an id that names no running process of
// ours, as a recording left by a dead program carries. 0 when no child could be started.
inline qint64 pid_of_an_ended_process()
{
    QProcess p;
    p.start(QStringLiteral("sh"), { QStringLiteral("-c"), QStringLiteral("exit 0") });
    if (!p.waitForStarted(5000))
        return 0;
    const qint64 pid = p.processId();
    p.waitForFinished(5000);
    return pid;
}
