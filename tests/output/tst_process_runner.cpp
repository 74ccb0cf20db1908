#include "output/process_runner.h"
#include "tests/support/fake_ffmpeg.h"
#include "tests/support/processes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

Q_DECLARE_METATYPE(ProcessResult::Kind)

namespace {

// Points this program's standard input at a file while it lives, so that a child can be asked
// what it inherited: it reads the file's bytes only if it was handed our input as it is.
class ScopedStdin {
public:
    explicit ScopedStdin(const QString& path)
    {
#ifdef Q_OS_WIN
        // Inheritable, in case the child is handed this very handle rather than a copy.
        SECURITY_ATTRIBUTES inherit { sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE };
        m_file = CreateFileW(
            reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()), GENERIC_READ,
            FILE_SHARE_READ, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (m_file == INVALID_HANDLE_VALUE)
            return;
        m_saved = GetStdHandle(STD_INPUT_HANDLE);
        m_active = SetStdHandle(STD_INPUT_HANDLE, m_file) != 0;
#else
        const int file = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (file < 0)
            return;
        // Kept above the standard streams and closed on exec, so no child sees the copy.
        m_saved = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
        if (m_saved >= 0 || errno == EBADF)
            m_active = ::dup2(file, STDIN_FILENO) == STDIN_FILENO;
        ::close(file);
#endif
    }

    ~ScopedStdin()
    {
#ifdef Q_OS_WIN
        if (m_active)
            SetStdHandle(STD_INPUT_HANDLE, m_saved);
        if (m_file != INVALID_HANDLE_VALUE)
            CloseHandle(m_file);
#else
        if (m_active) {
            if (m_saved >= 0)
                ::dup2(m_saved, STDIN_FILENO);
            else
                ::close(STDIN_FILENO); // there was none before
        }
        if (m_saved >= 0)
            ::close(m_saved);
#endif
    }

    ScopedStdin(const ScopedStdin&) = delete;
    ScopedStdin& operator=(const ScopedStdin&) = delete;

    bool active() const { return m_active; }

private:
    bool m_active = false;
#ifdef Q_OS_WIN
    HANDLE m_file = INVALID_HANDLE_VALUE;
    HANDLE m_saved = nullptr;
#else
    int m_saved = -1;
#endif
};

} // namespace

class TestProcessRunner : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void outcomes_data();
    void outcomes();
    void hanging_child_is_killed();
    void arguments_reach_the_child_unchanged_data();
    void arguments_reach_the_child_unchanged();
    void output_is_discarded_and_input_inherited();
    void child_has_no_console_window();
    void progress_runner_kills_only_a_silent_child_data();
    void progress_runner_kills_only_a_silent_child();
    void fed_input_reaches_the_child_at_its_pace_data();
    void fed_input_reaches_the_child_at_its_pace();
    void input_fed_as_it_is_made_is_no_stall();

private:
    // The fake program at `name` in the test's folder, running `script` (fake_ffmpeg.h).
    QString fake(const QString& name, const QStringList& script, bool runnable = true);
    QString read_text(const QString& name) const;

    QTemporaryDir m_dir;
};

void TestProcessRunner::initTestCase() { QVERIFY(m_dir.isValid()); }

QString TestProcessRunner::fake(const QString& name, const QStringList& script, bool runnable)
{
    return install_fake_ffmpeg(m_dir.filePath(name), script, runnable);
}

QString TestProcessRunner::read_text(const QString& name) const
{
    QFile f(m_dir.filePath(name));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

void TestProcessRunner::outcomes_data()
{
    QTest::addColumn<QStringList>("script"); // empty: nothing is put at `program`
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("runnable");
    QTest::addColumn<ProcessResult::Kind>("kind");
    QTest::addColumn<int>("exit_code"); // -1: not compared
    QTest::addColumn<bool>("crashed");
    QTest::addColumn<bool>("succeeded");

    using K = ProcessResult::Kind;
    QTest::newRow("exit 0") << QStringList { "run exit 0" } << "ok" << true << K::Finished << 0
                            << false << true;
    QTest::newRow("exit 3") << QStringList { "run exit 3" } << "fail" << true << K::Finished << 3
                            << false << false;
    // A signal on POSIX, an access violation's code on Windows.
    QTest::newRow("killed") << QStringList { "run crash" } << "crash" << true << K::Finished << -1
                            << true << false;
    // Not executable where files have modes; on Windows no program at all.
    QTest::newRow("not runnable") << QStringList { "run exit 0" } << "plain" << false
                                  << K::FailedToStart << -1 << false << false;
    QTest::newRow("missing file") << QStringList {} << "absent.sh" << true << K::ProgramMissing
                                  << -1 << false << false;
    QTest::newRow("missing folder") << QStringList {} << "no_folder/ffmpeg" << true
                                    << K::ProgramMissing << -1 << false << false;
    QTest::newRow("bare name not on PATH") << QStringList {} << "vantorel-no-such-program" << true
                                           << K::ProgramMissing << -1 << false << false;
}

void TestProcessRunner::outcomes()
{
    QFETCH(QStringList, script);
    QFETCH(QString, program);
    QFETCH(bool, runnable);
    QFETCH(ProcessResult::Kind, kind);
    QFETCH(int, exit_code);
    QFETCH(bool, crashed);
    QFETCH(bool, succeeded);

    QString path = program;
    if (!script.isEmpty()) {
        path = fake(program, script, runnable);
        QVERIFY(!path.isEmpty());
    } else if (program.contains(QLatin1Char('.')) || program.contains(QLatin1Char('/'))) {
        path = m_dir.filePath(program);
    }

    const ProcessResult r = run_process(path, {}, 5000);
    QCOMPARE(r.kind, kind);
    QCOMPARE(r.succeeded(), succeeded);
    if (kind == ProcessResult::Kind::Finished && exit_code >= 0)
        QCOMPARE(r.exit_code, exit_code);
    QCOMPARE(r.crashed, crashed);
    if (kind == ProcessResult::Kind::FailedToStart)
        QVERIFY(!r.error.isEmpty());
    QVERIFY(!r.describe().isEmpty());
}

void TestProcessRunner::hanging_child_is_killed()
{
    const QString pid_file = m_dir.filePath(QStringLiteral("hang.pid"));
    const QString path = fake(QStringLiteral("hang"),
        { QStringLiteral("run write-pid ") + pid_file, QStringLiteral("run sleep 30") });
    QVERIFY(!path.isEmpty());

    QElapsedTimer t;
    t.start();
    // Time for the child to start and write its id even on a loaded machine, or under Wine;
    // short beside the 30 s it would hang.
    const ProcessResult r = run_process(path, {}, 2000);
    QCOMPARE(r.kind, ProcessResult::Kind::TimedOut);
    QVERIFY(!r.succeeded());
    QVERIFY(t.elapsed() < 20000);

    bool is_number = false;
    const qint64 pid = read_text(QStringLiteral("hang.pid")).trimmed().toLongLong(&is_number);
    QVERIFY(is_number && pid > 0);
    QVERIFY2(process_ended(pid), "the child still runs");
}

void TestProcessRunner::arguments_reach_the_child_unchanged_data()
{
    QTest::addColumn<QString>("folder"); // where the program lies, in the test's folder
    QTest::newRow("plain folder") << "";
    // The bundled FFmpeg lies beside the program, which a user may install anywhere.
    QTest::newRow("folder with a space and Chinese") << "程序 文件夹";
}

void TestProcessRunner::arguments_reach_the_child_unchanged()
{
    QFETCH(QString, folder);
    const QString log = m_dir.filePath(QStringLiteral("args.txt"));
    QFile::remove(log);
    const QString name = QStringLiteral("args");
    const QString path = fake(folder.isEmpty() ? name : folder + QLatin1Char('/') + name,
        { QStringLiteral("run log-args ") + log });
    QVERIFY(!path.isEmpty());
    const QStringList args { QStringLiteral("-y"), QStringLiteral("with space"),
        QStringLiteral("$HOME"), QStringLiteral("a;b && c"), QStringLiteral("录音_1.mp3"),
        QString(),
        // What a Windows command line must quote by its own rules: quotes, tabs, and
        // backslashes before a quote or at the end of a quoted argument.
        QStringLiteral("say \"hi\""), QStringLiteral("tab\there"),
        QStringLiteral("C:\\录音 文件\\"), QStringLiteral("\\\\\"") };

    const ProcessResult r = run_process(path, args, 5000);
    QVERIFY(r.succeeded());
    // One argument a line: none of them holds a line break, so the lines tell them apart.
    QStringList got = read_text(QStringLiteral("args.txt")).split(QLatin1Char('\n'));
    QCOMPARE(got.takeLast(), QString());
    QCOMPARE(got, args);
}

void TestProcessRunner::output_is_discarded_and_input_inherited()
{
    const QString given_path = m_dir.filePath(QStringLiteral("given.txt"));
    const QByteArray given = QStringLiteral("what the program was given\n录音\n").toUtf8();
    {
        QFile f(given_path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(given), qint64(given.size()));
    }
    const QString received = m_dir.filePath(QStringLiteral("received.txt"));
    // Megabytes on both output streams would fill a pipe that nobody reads and stall the child.
    // It reads its input to the end first: a pipe of the runner's own would never end.
    const QString path = fake(QStringLiteral("noisy"),
        { QStringLiteral("run copy-stdin ") + received, QStringLiteral("run flood stdout 4000000"),
            QStringLiteral("run flood stderr 4000000"), QStringLiteral("run exit 0") });
    QVERIFY(!path.isEmpty());

    ProcessResult r;
    {
        const ScopedStdin input(given_path);
        QVERIFY(input.active());
        r = run_process(path, {}, 20000);
    }
    QCOMPARE(r.kind, ProcessResult::Kind::Finished);
    QVERIFY(r.succeeded());
    QCOMPARE(read_text(QStringLiteral("received.txt")).toUtf8(), given);
}

void TestProcessRunner::child_has_no_console_window()
{
#ifndef Q_OS_WIN
    QSKIP("only Windows gives a child a console window");
#else
    const QString plain_fake = fake(QStringLiteral("console_plain"),
        { QStringLiteral("run console ") + m_dir.filePath(QStringLiteral("plain.txt")) });
    const QString runner_fake = fake(QStringLiteral("console_runner"),
        { QStringLiteral("run console ") + m_dir.filePath(QStringLiteral("runner.txt")) });
    QVERIFY(!plain_fake.isEmpty());
    QVERIFY(!runner_fake.isEmpty());

    // Started with no flags of ours, it shows what the runner's child would without them.
    QProcess plain;
    plain.start(plain_fake, QStringList());
    QVERIFY2(plain.waitForFinished(10000), qPrintable(plain.errorString()));
    QCOMPARE(plain.exitStatus(), QProcess::NormalExit);
    QCOMPARE(plain.exitCode(), 0);
    const QString plain_sees = read_text(QStringLiteral("plain.txt")).trimmed();
    if (plain_sees == QLatin1String("none"))
        QSKIP("this test has no console window, and Qt then starts every child without one, "
              "so the runner's own flag makes no difference that could be seen here");
    QCOMPARE(plain_sees, QStringLiteral("window"));

    const ProcessResult r = run_process(runner_fake, {}, 10000);
    QVERIFY(r.succeeded());
    QCOMPARE(read_text(QStringLiteral("runner.txt")).trimmed(), QStringLiteral("none"));
#endif
}

void TestProcessRunner::progress_runner_kills_only_a_silent_child_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<ProcessResult::Kind>("kind");
    QTest::addColumn<int>("reports");
    using K = ProcessResult::Kind;
    // Reports every 50 ms for 2.5 s, two and a half times the stall limit: a busy machine may
    // hold up a report several times over and the child must still count as alive.
    QTest::newRow("steady reports beyond the limit") << QStringList { "run progress 50 0.05 50",
        "run print out_time_us=99\\nprogress=end", "run exit 0" }
                                                     << K::Finished << 51;
    // Other output does not count as a report.
    QTest::newRow("chatter without reports")
        << QStringList { "run repeat -1 0.05 frame=1\\n" } << K::Stalled << 0;
    QTest::newRow("silent after two reports")
        << QStringList { "run print progress=continue\\nprogress=continue\\n", "run sleep 30" }
        << K::Stalled << 2;
    QTest::newRow("fails at once") << QStringList { "run exit 4" } << K::Finished << 0;
}

void TestProcessRunner::progress_runner_kills_only_a_silent_child()
{
    QFETCH(QStringList, script);
    QFETCH(ProcessResult::Kind, kind);
    QFETCH(int, reports);
    // One program a row: on Windows a program that has just been killed may not be replaced yet.
    const QString path = fake(QStringLiteral("reporter_")
            + QString::fromLatin1(QTest::currentDataTag())
                  .replace(QLatin1Char(' '), QLatin1Char('_')),
        script);
    QVERIFY(!path.isEmpty());

    QList<QByteArray> lines;
    QElapsedTimer clock;
    clock.start();
    // Long beside the 50 ms between reports, short beside the 30 s a silent child would hang.
    const int stall_ms = 1000;
    ProcessRunner runner;
    runner.on_line = [&](const QByteArray& line) { lines << line; };
    ProcessLimits limits;
    limits.start_ms = stall_ms;
    limits.stall_ms = stall_ms;
    ProcessResult r;
    if (runner.start(path, {}, ChildInput::Inherited, limits, &r))
        r = runner.finish();
    QCOMPARE(r.kind, kind);
    QVERIFY(clock.elapsed() < 20000);
    int seen = 0;
    for (const QByteArray& line : lines)
        seen += line.startsWith("progress=") ? 1 : 0;
    QCOMPARE(seen, reports);
    if (QTest::currentDataTag() == QLatin1String("steady reports beyond the limit")) {
        QVERIFY(clock.elapsed() >= 2500);
        QVERIFY(r.succeeded());
        // The last line arrives even without its line feed.
        QCOMPARE(lines.last(), QByteArray("progress=end"));
        QVERIFY(lines.contains("out_time_us=50"));
    }
    if (QTest::currentDataTag() == QLatin1String("fails at once"))
        QCOMPARE(r.exit_code, 4);
}

// FFmpeg encoding what we feed it: every byte arrives in order, also far more than the runner
// buffers; a child that takes nothing is killed once the stall limit passes without it taking
// any, and one that ends at once is reported as it ended.
void TestProcessRunner::fed_input_reaches_the_child_at_its_pace_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<ProcessResult::Kind>("kind");
    QTest::addColumn<int>("exit_code");
    using K = ProcessResult::Kind;
    QTest::newRow("takes it all") << QStringList { "run copy-stdin-to-output" } << K::Finished << 0;
    QTest::newRow("takes nothing") << QStringList { "run sleep 30" } << K::Stalled << -1;
    QTest::newRow("ends at once") << QStringList { "run exit 3" } << K::Finished << 3;
}

void TestProcessRunner::fed_input_reaches_the_child_at_its_pace()
{
    QFETCH(QStringList, script);
    QFETCH(ProcessResult::Kind, kind);
    QFETCH(int, exit_code);
    const QString path = fake(QStringLiteral("fed_")
            + QString::fromLatin1(QTest::currentDataTag())
                  .replace(QLatin1Char(' '), QLatin1Char('_')),
        script);
    QVERIFY(!path.isEmpty());
    const QString out = m_dir.filePath(
        QStringLiteral("fed_%1.out").arg(QString::fromLatin1(QTest::currentDataTag())));

    // 4 MiB, four times what the runner keeps waiting for the child, in 64 KiB blocks.
    QByteArray block(64 * 1024, '\0');
    QByteArray sent;
    ProcessRunner runner;
    ProcessLimits limits;
    // Long beside the time a child takes to end or to take a block, even on a busy machine.
    limits.stall_ms = 5000;
    ProcessResult r;
    QVERIFY(runner.start(path, { out }, ChildInput::Fed, limits, &r));
    bool all_taken = true;
    for (int i = 0; i < 64 && all_taken; ++i) {
        block.fill(char(i));
        all_taken = runner.write(block.constData(), block.size());
        if (all_taken)
            sent += block;
    }
    r = runner.finish();
    QCOMPARE(r.kind, kind);
    QCOMPARE(r.exit_code, exit_code);
    if (kind == ProcessResult::Kind::Finished && exit_code == 0) {
        QVERIFY(all_taken);
        QFile f(out);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll() == sent);
    } else {
        // The child took nothing, or had ended: the writes stopped short of the 4 MiB.
        QVERIFY(!all_taken);
    }
}

// A recording is fed to its encoder as it is made, a little at a time: the time between two
// writes, longer all told than the stall limit, is the feeder's and never makes the child count
// as stalled, neither while writing nor at the end.
void TestProcessRunner::input_fed_as_it_is_made_is_no_stall()
{
    const QString path = fake(QStringLiteral("paced"), { "run copy-stdin-to-output" });
    QVERIFY(!path.isEmpty());
    const QString out = m_dir.filePath(QStringLiteral("paced.out"));
    ProcessRunner runner;
    ProcessLimits limits;
    limits.stall_ms = 2000;
    ProcessResult r;
    QVERIFY(runner.start(path, { out }, ChildInput::Fed, limits, &r));
    // A quarter of a second of 48 kHz mono at a time, far below what the runner buffers, for
    // twice the stall limit.
    const QByteArray block(24000, '\x11');
    QElapsedTimer fed;
    fed.start();
    int blocks = 0;
    while (fed.elapsed() < 2 * limits.stall_ms) {
        QVERIFY2(runner.write(block.constData(), block.size()), "a write counted as a stall");
        ++blocks;
        QThread::msleep(250);
    }
    r = runner.finish();
    QCOMPARE(r.kind, ProcessResult::Kind::Finished);
    QCOMPARE(r.exit_code, 0);
    QCOMPARE(QFileInfo(out).size(), qint64(blocks) * block.size());
}

QTEST_GUILESS_MAIN(TestProcessRunner)
#include "tst_process_runner.moc"
