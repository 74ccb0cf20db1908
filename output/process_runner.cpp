#include "output/process_runner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <limits>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif
#ifdef Q_OS_LINUX
#include <csignal>
#include <fcntl.h>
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
        // Opened close-on-exec, so that no other child takes it along.
        if (m_inherited >= 0)
            ::fcntl(m_inherited, F_SETFD, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The program may have died before the line above took effect.
        if (::getppid() != m_parent)
            ::_exit(127);
    }
    QT_WARNING_POP

public:
    void inherit(int fd) { m_inherited = fd; }

private:
    pid_t m_parent = 0;
    int m_inherited = -1;
#endif
};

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

// At most this much of the input waits in our own buffer before write() waits for the child.
#ifdef Q_OS_WIN
// A pipe write is one system call for all that is buffered; Wine's pipes take at most 64 KiB of
// it at a time.
constexpr qint64 MOST_BUFFERED = 64 * 1024;
#else
constexpr qint64 MOST_BUFFERED = 1 << 20;
#endif

} // namespace

struct ProcessRunner::Impl {
    ChildProcess process;
    ProcessLimits limits;
    ChildInput input = ChildInput::Inherited;
    bool lines = false;
    bool started = false;
    // Set when a limit ended the child: what finish() reports.
    ProcessResult::Kind killed_as = ProcessResult::Kind::Finished;
    bool killed = false;
    QElapsedTimer since_start;
    QElapsedTimer since_progress;
    std::function<void(const QByteArray&)> on_line;

    void read_lines()
    {
        if (!lines)
            return;
        while (process.canReadLine()) {
            const QByteArray line = process.readLine().trimmed();
            if (line.startsWith("progress="))
                since_progress.restart();
            if (on_line)
                on_line(line);
        }
    }

    void kill_as(ProcessResult::Kind kind)
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
        killed = true;
        killed_as = kind;
    }

    // Lets the child run until `done` holds or it has ended, reading its lines and handing over
    // its input meanwhile; false when a limit was reached first (the child is killed then).
    bool wait(const std::function<bool()>& done)
    {
        constexpr qint64 NONE = std::numeric_limits<qint64>::max();
        for (;;) {
            read_lines();
            if (done() || process.state() == QProcess::NotRunning)
                return true;
            const qint64 total_left
                = limits.total_ms < 0 ? NONE : limits.total_ms - since_start.elapsed();
            const qint64 stall_left
                = limits.stall_ms < 0 ? NONE : limits.stall_ms - since_progress.elapsed();
            if (total_left <= 0) {
                kill_as(ProcessResult::Kind::TimedOut);
                return false;
            }
            if (stall_left <= 0) {
                kill_as(ProcessResult::Kind::Stalled);
                return false;
            }
            // Short waits, so that the limits are checked even while output trickles in.
            const int slice = static_cast<int>(std::min({ total_left, stall_left, qint64(100) }));
            const qint64 waiting = process.bytesToWrite();
            QElapsedTimer waited;
            waited.start();
            bool woke = false;
            if (waiting > 0)
                woke = process.waitForBytesWritten(slice);
            else if (lines)
                woke = process.waitForReadyRead(slice);
            // Nothing to wait for on the pipes (or they gave up at once): wait for the end.
            if (!woke && waited.elapsed() < slice / 2 && process.state() != QProcess::NotRunning)
                process.waitForFinished(slice);
            if (process.bytesToWrite() < waiting)
                since_progress.restart();
        }
    }

    ProcessResult ended()
    {
        ProcessResult result;
        if (killed) {
            result.kind = killed_as;
            return result;
        }
        process.waitForFinished(-1);
        read_lines();
        // A last line without its line feed.
        if (lines) {
            const QByteArray rest = process.readAll().trimmed();
            if (!rest.isEmpty() && on_line)
                on_line(rest);
        }
        result.kind = ProcessResult::Kind::Finished;
        result.crashed = process.exitStatus() == QProcess::CrashExit;
        result.exit_code = process.exitCode();
        return result;
    }
};

ProcessRunner::ProcessRunner()
    : m(std::make_unique<Impl>())
{
}

ProcessRunner::~ProcessRunner() { kill(); }

bool ProcessRunner::start(const QString& program, const QStringList& arguments, ChildInput input,
    const ProcessLimits& limits, ProcessResult* result)
{
    *result = ProcessResult();
    if (!program_exists(program)) {
        result->kind = ProcessResult::Kind::ProgramMissing;
        return false;
    }
    m->limits = limits;
    m->input = input;
    m->lines = static_cast<bool>(on_line);
    m->on_line = on_line;
    ChildProcess& p = m->process;
#ifdef Q_OS_LINUX
    p.inherit(inherited_fd);
#endif
    p.setProgram(program);
    p.setArguments(arguments);
    p.setStandardErrorFile(QProcess::nullDevice());
    if (m->lines)
        p.setReadChannel(QProcess::StandardOutput);
    else
        p.setStandardOutputFile(QProcess::nullDevice());
    p.setInputChannelMode(
        input == ChildInput::Fed ? QProcess::ManagedInputChannel : QProcess::ForwardedInputChannel);
#ifdef Q_OS_WIN
    p.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
#endif
    m->since_start.start();
    const ProcessResult::Kind late
        = limits.total_ms >= 0 ? ProcessResult::Kind::TimedOut : ProcessResult::Kind::Stalled;
    if (!start_within(p, program, limits.start_ms, late, result))
        return false;
    m->started = true;
    m->since_progress.start();
    return true;
}

bool ProcessRunner::write(const char* data, qint64 bytes)
{
    if (!m->started || m->killed || m->input != ChildInput::Fed
        || m->process.state() != QProcess::Running)
        return false;
    // Without an event loop the bytes reach the child only while we wait on it, so only that
    // wait counts towards a stall: time between two writes (a recording that is fed as it is
    // made, a pause) is no fault of the child's.
    m->since_progress.restart();
    // In pieces no larger than what may wait in the buffer.
    for (qint64 done = 0; done < bytes;) {
        const qint64 piece = std::min(bytes - done, MOST_BUFFERED);
        if (m->process.write(data + done, piece) != piece)
            return false;
        done += piece;
        if (!m->wait([this] { return m->process.bytesToWrite() <= MOST_BUFFERED; }))
            return false;
    }
    return m->process.state() == QProcess::Running;
}

ProcessResult ProcessRunner::finish()
{
    if (!m->started) {
        ProcessResult result;
        result.kind = ProcessResult::Kind::FailedToStart;
        return result;
    }
    if (m->input == ChildInput::Fed && !m->killed) {
        // What is still buffered goes first; the end of the input tells the child to finish.
        // The time since the last write was ours, not the child's.
        m->since_progress.restart();
        if (m->wait([this] { return m->process.bytesToWrite() == 0; })) {
            m->process.closeWriteChannel();
            // Its last stretch of work begins now.
            m->since_progress.restart();
        }
    }
    if (!m->killed)
        m->wait([] { return false; });
    const ProcessResult result = m->ended();
    m->started = false;
    return result;
}

bool ProcessRunner::kill()
{
    if (m->process.state() != QProcess::NotRunning) {
        m->process.kill();
        m->process.waitForFinished(5000);
    }
    m->started = false;
    return m->process.state() == QProcess::NotRunning;
}

ProcessResult run_process(const QString& program, const QStringList& arguments, int timeout_ms)
{
    ProcessResult result;
    ProcessRunner runner;
    ProcessLimits limits;
    limits.start_ms = timeout_ms;
    limits.total_ms = timeout_ms;
    if (!runner.start(program, arguments, ChildInput::Inherited, limits, &result))
        return result;
    return runner.finish();
}
