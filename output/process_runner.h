#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// Runs a program to its end: an argument list (no shell), standard output and error sent to
// the null device, standard input inherited, no console window on Windows, and a time-out
// after which the child is killed.

struct ProcessResult {
    enum class Kind {
        Finished,       // ran to its end; see exit_code and crashed
        ProgramMissing, // the program file, or a folder on its path, does not exist
        FailedToStart,  // exists but could not be started; see error
        TimedOut,       // still running at the time-out, and killed
        Stalled,        // made no progress report within the stall limit, and killed
    };

    Kind kind = Kind::FailedToStart;
    int exit_code = -1;
    bool crashed = false;
    QString error;

    bool succeeded() const { return kind == Kind::Finished && !crashed && exit_code == 0; }
    // A short Chinese description for messages ("退出代码 1", "超时", ...).
    QString describe() const;
};

ProcessResult run_process(const QString& program, const QStringList& arguments, int timeout_ms);

// Runs a program that writes "key=value" progress reports on its standard output (FFmpeg's
// "-progress pipe:1"); standard error goes to the null device. Each line is handed to on_line.
// A report ends with a "progress=..." line; when none comes within stall_ms of the start or of
// the previous one, the child is killed (Kind::Stalled). There is no limit on the total time.
ProcessResult run_process_with_progress(const QString& program, const QStringList& arguments,
    int stall_ms, const std::function<void(const QByteArray& line)>& on_line);

// A program that reads what we write to its standard input while it runs (FFmpeg encoding
// samples as they are mixed), its "key=value" progress lines on standard output handed to
// on_line as they come, standard error to the null device. Used from one thread, which needs no
// event loop. A child still running when this is destroyed is killed.
class FeedingProcess {
public:
    FeedingProcess();
    ~FeedingProcess();
    FeedingProcess(const FeedingProcess&) = delete;
    FeedingProcess& operator=(const FeedingProcess&) = delete;

    // False with *result filled in when it could not start within timeout_ms.
    bool start(const QString& program, const QStringList& arguments, int timeout_ms,
        ProcessResult* result);
    // Hands the bytes over; false when the child has ended, or took nothing for stall_ms (then
    // it is killed).
    bool write(const char* data, qint64 bytes, int stall_ms);
    // Ends its input and waits for its end, at most stall_ms without a progress report.
    ProcessResult finish(int stall_ms);
    void kill();

    std::function<void(const QByteArray& line)> on_line;

private:
    void read_lines();
    struct Impl;
    std::unique_ptr<Impl> m;
};
