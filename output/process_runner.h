#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// Runs every child process the program starts (FFmpeg's probe, FFmpeg encoding what we feed
// it): an argument list (no shell), standard error to the null device, no console window on
// Windows, a child that ends with this program, and limits after which it is killed. Its
// standard input is ours as it is, or a pipe we write into; its standard output goes to the
// null device, or line by line to on_line.

struct ProcessResult {
    enum class Kind {
        Finished,       // ran to its end; see exit_code and crashed
        ProgramMissing, // the program file, or a folder on its path, does not exist
        FailedToStart,  // exists but could not be started; see error
        TimedOut,       // still running at the time-out, and killed
        Stalled,        // made no progress within the stall limit, and killed
    };

    Kind kind = Kind::FailedToStart;
    int exit_code = -1;
    bool crashed = false;
    QString error;

    bool succeeded() const { return kind == Kind::Finished && !crashed && exit_code == 0; }
    // A short Chinese description for messages ("退出代码 1", "超时", ...).
    QString describe() const;
};

struct ProcessLimits {
    // How long it may take to start; when it has not started by then it is killed, as TimedOut
    // when total_ms is set, else as Stalled.
    int start_ms = 5000;
    // The whole run, start included (TimedOut); -1: no limit.
    int total_ms = -1;
    // How long it may go without a sign of progress (Stalled): a "progress=..." line on its
    // standard output (FFmpeg's "-progress pipe:1" ends every report with one), or some of its
    // input taken. Other output does not count. -1: no limit.
    int stall_ms = -1;
};

enum class ChildInput {
    Inherited, // our own standard input, as it is
    Fed,       // a pipe that write() fills and finish() closes
};

// One child process, used from one thread, which needs no event loop. A child still running
// when this is destroyed is killed.
class ProcessRunner {
public:
    ProcessRunner();
    ~ProcessRunner();
    ProcessRunner(const ProcessRunner&) = delete;
    ProcessRunner& operator=(const ProcessRunner&) = delete;

    // Standard output line by line, without the line end, while the child runs; set before
    // start(). Unset, standard output goes to the null device.
    std::function<void(const QByteArray& line)> on_line;
#ifdef Q_OS_LINUX
    // A descriptor of ours the child alone inherits, under its own number (FFmpeg's output,
    // which it opens as /proc/self/fd/N); set before start(). -1: none.
    int inherited_fd = -1;
#endif

    // Nothing is started for a program that is not there (ProgramMissing). False with *result
    // filled in when it did not start.
    bool start(const QString& program, const QStringList& arguments, ChildInput input,
        const ProcessLimits& limits, ProcessResult* result);
    // Fed input only: hands the bytes over, and waits while more than a few blocks are still
    // waiting for the child, so that the child's pace is the writer's. False when the child has
    // ended, or was killed at a limit (finish() then says which).
    bool write(const char* data, qint64 bytes);
    // Ends fed input, once all of it is taken, and waits for the child's end within the limits.
    ProcessResult finish();
    // Kills the child and waits for its end; false when it is still running after that wait
    // (it may still be writing its files).
    bool kill();

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// Runs a program to its end with our standard input, its output discarded, and kills it at
// timeout_ms.
ProcessResult run_process(const QString& program, const QStringList& arguments, int timeout_ms);
