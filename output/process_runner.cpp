#include "output/process_runner.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace {

bool program_exists(const QString& program)
{
    const bool has_folder = program.contains(QLatin1Char('/'))
#ifdef Q_OS_WIN
        || program.contains(QLatin1Char('\\'))
#endif
        ;
    if (has_folder)
        return QFileInfo::exists(program);
    return !QStandardPaths::findExecutable(program).isEmpty();
}

} // namespace

QString ProcessResult::describe() const
{
    switch (kind) {
    case Kind::Finished:
        if (crashed)
            return QStringLiteral("程序异常终止");
        return QStringLiteral("退出代码 %1").arg(exit_code);
    case Kind::ProgramMissing:
        return QStringLiteral("程序文件不存在");
    case Kind::FailedToStart:
        return QStringLiteral("无法启动: %1").arg(error);
    case Kind::TimedOut:
        return QStringLiteral("超时未结束，已终止");
    }
    return {};
}

ProcessResult run_process(const QString& program, const QStringList& arguments, int timeout_ms)
{
    ProcessResult result;
    if (!program_exists(program)) {
        result.kind = ProcessResult::Kind::ProgramMissing;
        return result;
    }

    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
#ifdef Q_OS_WIN
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
#endif

    QElapsedTimer clock;
    clock.start();
    process.start();
    if (!process.waitForStarted(timeout_ms)) {
        if (process.error() == QProcess::FailedToStart) {
            // The file may have gone between the check above and the start.
            result.kind = program_exists(program) ? ProcessResult::Kind::FailedToStart
                                                  : ProcessResult::Kind::ProgramMissing;
            result.error = process.errorString();
            return result;
        }
        process.kill();
        process.waitForFinished(5000);
        result.kind = ProcessResult::Kind::TimedOut;
        return result;
    }

    const qint64 left = std::max<qint64>(timeout_ms - clock.elapsed(), 0);
    if (!process.waitForFinished(static_cast<int>(left))
        && process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
        result.kind = ProcessResult::Kind::TimedOut;
        return result;
    }
    result.kind = ProcessResult::Kind::Finished;
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.exit_code = process.exitCode();
    return result;
}
