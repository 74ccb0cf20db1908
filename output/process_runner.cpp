#include "output/process_runner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif
#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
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
            return QCoreApplication::translate("ProcessRunner", "程序异常终止");
        return QCoreApplication::translate("ProcessRunner", "退出代码 %1").arg(exit_code);
    case Kind::ProgramMissing:
        return QCoreApplication::translate("ProcessRunner", "程序文件不存在");
    case Kind::FailedToStart:
        return QCoreApplication::translate("ProcessRunner", "无法启动: %1").arg(error);
    case Kind::TimedOut:
        return QCoreApplication::translate("ProcessRunner", "超时未结束，已终止");
    case Kind::Stalled:
        return QCoreApplication::translate("ProcessRunner", "长时间没有进展，已终止");
    }
    return {};
}

namespace {

// A child that ends with this program: an encoder left running after a crash or a kill -9
// would go on writing a file that nobody will check, or make a second copy of a recording
// that the next start recovers.
class ChildProcess : public QProcess {
public:
    ChildProcess()
    {
#ifdef Q_OS_LINUX
        m_parent = ::getpid();
#endif
    }
#ifdef Q_OS_WIN
    // The job is the program's own and is closed only by the system when the program ends,
    // however it ends; every child assigned to it goes then too.
    void bind_to_program()
    {
        static HANDLE job = [] {
            HANDLE j = CreateJobObjectW(nullptr, nullptr);
            if (j) {
                JOBOBJECT_EXTENDED_LIMIT_INFORMATION info {};
                info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
                SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info);
            }
            return j;
        }();
        const qint64 pid = processId();
        if (!job || pid <= 0)
            return;
        HANDLE child
            = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
        if (child) {
            AssignProcessToJobObject(job, child);
            CloseHandle(child);
        }
    }
#else
    void bind_to_program() { }
#endif

protected:
#ifdef Q_OS_LINUX
    // Runs in the child between fork and exec.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    void setupChildProcess() override
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The program may have died before the line above took effect.
        if (::getppid() != m_parent)
            ::_exit(127);
    }
    QT_WARNING_POP

private:
    pid_t m_parent = 0;
#endif
};

void prepare(QProcess& process, const QString& program, const QStringList& arguments)
{
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
#ifdef Q_OS_WIN
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
#endif
}

// Starts the prepared process and waits for it to run; false with *result filled in when it
// could not start, or had not started when the time was up (then killed, as `late`).
bool start_within(ChildProcess& process, const QString& program, int timeout_ms,
    ProcessResult::Kind late, ProcessResult* result)
{
    process.start();
    if (process.waitForStarted(timeout_ms)) {
        process.bind_to_program();
        return true;
    }
    if (process.error() == QProcess::FailedToStart) {
        // The file may have gone between the check before and the start.
        result->kind = program_exists(program) ? ProcessResult::Kind::FailedToStart
                                               : ProcessResult::Kind::ProgramMissing;
        result->error = process.errorString();
        return false;
    }
    process.kill();
    process.waitForFinished(5000);
    result->kind = late;
    return false;
}

// Nothing is started for a program that is not there.
bool refused_as_missing(const QString& program, ProcessResult* result)
{
    if (program_exists(program))
        return false;
    result->kind = ProcessResult::Kind::ProgramMissing;
    return true;
}

} // namespace

ProcessResult run_process(const QString& program, const QStringList& arguments, int timeout_ms)
{
    ProcessResult result;
    if (refused_as_missing(program, &result))
        return result;

    ChildProcess process;
    prepare(process, program, arguments);
    process.setStandardOutputFile(QProcess::nullDevice());

    QElapsedTimer clock;
    clock.start();
    if (!start_within(process, program, timeout_ms, ProcessResult::Kind::TimedOut, &result))
        return result;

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

ProcessResult run_process_with_progress(const QString& program, const QStringList& arguments,
    int stall_ms, const std::function<void(const QByteArray& line)>& on_line)
{
    ProcessResult result;
    if (refused_as_missing(program, &result))
        return result;

    ChildProcess process;
    prepare(process, program, arguments);
    process.setReadChannel(QProcess::StandardOutput);

    QElapsedTimer since_report;
    since_report.start();
    if (!start_within(process, program, stall_ms, ProcessResult::Kind::Stalled, &result))
        return result;

    const auto drain = [&] {
        while (process.canReadLine()) {
            const QByteArray line = process.readLine().trimmed();
            if (line.startsWith("progress="))
                since_report.restart();
            if (on_line)
                on_line(line);
        }
    };
    while (process.state() != QProcess::NotRunning) {
        const qint64 left = stall_ms - since_report.elapsed();
        if (left <= 0) {
            process.kill();
            process.waitForFinished(5000);
            result.kind = ProcessResult::Kind::Stalled;
            return result;
        }
        // Short waits, so that the stall limit is checked even while output trickles in.
        if (process.waitForReadyRead(static_cast<int>(std::min<qint64>(left, 100))))
            drain();
        else if (process.state() == QProcess::NotRunning)
            break;
    }
    process.waitForFinished(-1);
    drain();
    // A last line without its line feed.
    const QByteArray rest = process.readAll().trimmed();
    if (!rest.isEmpty() && on_line)
        on_line(rest);
    result.kind = ProcessResult::Kind::Finished;
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.exit_code = process.exitCode();
    return result;
}

struct FeedingProcess::Impl {
    ChildProcess process;
    QElapsedTimer since_report;
    bool started = false;
};

FeedingProcess::FeedingProcess()
    : m(std::make_unique<Impl>())
{
}

FeedingProcess::~FeedingProcess() { kill(); }

bool FeedingProcess::start(
    const QString& program, const QStringList& arguments, int timeout_ms, ProcessResult* result)
{
    *result = ProcessResult();
    if (refused_as_missing(program, result))
        return false;
    prepare(m->process, program, arguments);
    m->process.setInputChannelMode(QProcess::ManagedInputChannel);
    m->process.setReadChannel(QProcess::StandardOutput);
    if (!start_within(m->process, program, timeout_ms, ProcessResult::Kind::Stalled, result))
        return false;
    m->started = true;
    m->since_report.start();
    return true;
}

void FeedingProcess::read_lines()
{
    while (m->process.canReadLine()) {
        const QByteArray line = m->process.readLine().trimmed();
        if (line.startsWith("progress="))
            m->since_report.restart();
        if (on_line)
            on_line(line);
    }
}

bool FeedingProcess::write(const char* data, qint64 bytes, int stall_ms)
{
    if (!m->started || m->process.state() != QProcess::Running)
        return false;
    if (m->process.write(data, bytes) != bytes)
        return false;
    // At most a few blocks wait in our own buffer: the child's pace is the writer's.
    constexpr qint64 MOST_BUFFERED = 1 << 20;
    QElapsedTimer since_taken;
    since_taken.start();
    qint64 waiting = m->process.bytesToWrite();
    while (waiting > MOST_BUFFERED) {
        if (m->process.state() != QProcess::Running)
            return false;
        if (since_taken.elapsed() >= stall_ms) {
            kill();
            return false;
        }
        m->process.waitForBytesWritten(100);
        read_lines();
        const qint64 now = m->process.bytesToWrite();
        if (now < waiting)
            since_taken.restart();
        waiting = now;
    }
    read_lines();
    return m->process.state() == QProcess::Running;
}

ProcessResult FeedingProcess::finish(int stall_ms)
{
    ProcessResult result;
    if (!m->started) {
        result.kind = ProcessResult::Kind::FailedToStart;
        return result;
    }
    // What is still buffered goes first; the end of the input tells the child to finish.
    QElapsedTimer since_taken;
    since_taken.start();
    while (m->process.bytesToWrite() > 0 && m->process.state() == QProcess::Running) {
        const qint64 before = m->process.bytesToWrite();
        m->process.waitForBytesWritten(100);
        read_lines();
        if (m->process.bytesToWrite() < before)
            since_taken.restart();
        else if (since_taken.elapsed() >= stall_ms) {
            kill();
            result.kind = ProcessResult::Kind::Stalled;
            return result;
        }
    }
    m->process.closeWriteChannel();
    m->since_report.restart();
    while (m->process.state() != QProcess::NotRunning) {
        const qint64 left = stall_ms - m->since_report.elapsed();
        if (left <= 0) {
            kill();
            result.kind = ProcessResult::Kind::Stalled;
            return result;
        }
        if (m->process.waitForReadyRead(static_cast<int>(std::min<qint64>(left, 100))))
            read_lines();
        else if (m->process.state() == QProcess::NotRunning)
            break;
    }
    m->process.waitForFinished(-1);
    read_lines();
    const QByteArray rest = m->process.readAll().trimmed();
    if (!rest.isEmpty() && on_line)
        on_line(rest);
    m->started = false;
    result.kind = ProcessResult::Kind::Finished;
    result.crashed = m->process.exitStatus() == QProcess::CrashExit;
    result.exit_code = m->process.exitCode();
    return result;
}

void FeedingProcess::kill()
{
    if (m->process.state() != QProcess::NotRunning) {
        m->process.kill();
        m->process.waitForFinished(5000);
    }
    m->started = false;
}
