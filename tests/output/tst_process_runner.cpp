#include "output/process_runner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

Q_DECLARE_METATYPE(ProcessResult::Kind)

class TestProcessRunner : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void outcomes_data();
    void outcomes();
    void hanging_child_is_killed();
    void arguments_reach_the_child_unchanged();
    void output_is_discarded_and_input_inherited();
    void progress_runner_kills_only_a_silent_child_data();
    void progress_runner_kills_only_a_silent_child();

private:
    QString script(const QString& name, const QString& body, bool executable = true);
    QString read_text(const QString& name) const;

    QTemporaryDir m_dir;
};

void TestProcessRunner::initTestCase()
{
#ifdef Q_OS_WIN
    QSKIP("the fake programs are shell scripts");
#endif
    QVERIFY(m_dir.isValid());
}

QString TestProcessRunner::script(const QString& name, const QString& body, bool executable)
{
    const QString path = m_dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    f.write(QStringLiteral("#!/bin/sh\n%1\n").arg(body).toUtf8());
    f.close();
    QFileDevice::Permissions perms = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (executable)
        perms |= QFileDevice::ExeOwner;
    f.setPermissions(perms);
    return path;
}

QString TestProcessRunner::read_text(const QString& name) const
{
    QFile f(m_dir.filePath(name));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

void TestProcessRunner::outcomes_data()
{
    QTest::addColumn<QString>("body"); // empty: use `program` as it stands
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("executable");
    QTest::addColumn<ProcessResult::Kind>("kind");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<bool>("succeeded");

    using K = ProcessResult::Kind;
    QTest::newRow("exit 0") << "exit 0"
                            << "ok.sh" << true << K::Finished << 0 << true;
    QTest::newRow("exit 3") << "exit 3"
                            << "fail.sh" << true << K::Finished << 3 << false;
    QTest::newRow("killed by a signal") << "kill -9 $$"
                                        << "crash.sh" << true << K::Finished << -1 << false;
    QTest::newRow("not executable") << "exit 0"
                                    << "plain.sh" << false << K::FailedToStart << -1 << false;
    QTest::newRow("missing file") << ""
                                  << "absent.sh" << true << K::ProgramMissing << -1 << false;
    QTest::newRow("missing folder")
        << ""
        << "no_folder/ffmpeg" << true << K::ProgramMissing << -1 << false;
    QTest::newRow("bare name not on PATH")
        << ""
        << "vantorel-no-such-program" << true << K::ProgramMissing << -1 << false;
}

void TestProcessRunner::outcomes()
{
    QFETCH(QString, body);
    QFETCH(QString, program);
    QFETCH(bool, executable);
    QFETCH(ProcessResult::Kind, kind);
    QFETCH(int, exit_code);
    QFETCH(bool, succeeded);

    QString path = program;
    if (!body.isEmpty())
        path = script(program, body, executable);
    else if (program.contains(QLatin1Char('.')) || program.contains(QLatin1Char('/')))
        path = m_dir.filePath(program);

    const ProcessResult r = run_process(path, {}, 5000);
    QCOMPARE(r.kind, kind);
    QCOMPARE(r.succeeded(), succeeded);
    if (kind == ProcessResult::Kind::Finished && exit_code >= 0)
        QCOMPARE(r.exit_code, exit_code);
    if (QTest::currentDataTag() == QLatin1String("killed by a signal"))
        QVERIFY(r.crashed);
    if (kind == ProcessResult::Kind::FailedToStart)
        QVERIFY(!r.error.isEmpty());
    QVERIFY(!r.describe().isEmpty());
}

void TestProcessRunner::hanging_child_is_killed()
{
    const QString pid_file = m_dir.filePath(QStringLiteral("pid"));
    const QString path = script(
        QStringLiteral("hang.sh"), QStringLiteral("echo $$ > '%1'\nexec sleep 30").arg(pid_file));

    QElapsedTimer t;
    t.start();
    const ProcessResult r = run_process(path, {}, 300);
    QCOMPARE(r.kind, ProcessResult::Kind::TimedOut);
    QVERIFY(!r.succeeded());
    QVERIFY(t.elapsed() < 20000);

    const QString pid = read_text(QStringLiteral("pid")).trimmed();
    QVERIFY(!pid.isEmpty());
    QVERIFY2(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)), "the child still runs");
}

void TestProcessRunner::arguments_reach_the_child_unchanged()
{
    const QString log = m_dir.filePath(QStringLiteral("args.txt"));
    const QString path = script(QStringLiteral("args.sh"),
        QStringLiteral("for a in \"$@\"; do printf '%s|\\n' \"$a\"; done > '%1'").arg(log));
    const QStringList args { QStringLiteral("-y"), QStringLiteral("with space"),
        QStringLiteral("$HOME"), QStringLiteral("a;b && c"), QStringLiteral("录音_1.mp3"),
        QString() };

    const ProcessResult r = run_process(path, args, 5000);
    QVERIFY(r.succeeded());
    QStringList got = read_text(QStringLiteral("args.txt")).split(QLatin1Char('\n'));
    got.removeLast();
    QStringList expected;
    for (const QString& a : args)
        expected << a + QLatin1Char('|');
    QCOMPARE(got, expected);
}

void TestProcessRunner::output_is_discarded_and_input_inherited()
{
    // Megabytes on both output streams would fill a pipe that nobody reads and stall the child.
    const QString stdin_file = m_dir.filePath(QStringLiteral("stdin.txt"));
    const QString path = script(QStringLiteral("noisy.sh"),
        QStringLiteral("readlink /proc/$$/fd/0 > '%1'\n"
                       "head -c 4000000 /dev/zero\nhead -c 4000000 /dev/zero >&2\nexit 0")
            .arg(stdin_file));

    const ProcessResult r = run_process(path, {}, 20000);
    QCOMPARE(r.kind, ProcessResult::Kind::Finished);
    QVERIFY(r.succeeded());
#ifndef Q_OS_WIN
    char target[4096] = {};
    QVERIFY(::readlink("/proc/self/fd/0", target, sizeof target - 1) > 0);
    QCOMPARE(read_text(QStringLiteral("stdin.txt")).trimmed(), QString::fromLocal8Bit(target));
#endif
}

void TestProcessRunner::progress_runner_kills_only_a_silent_child_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<ProcessResult::Kind>("kind");
    QTest::addColumn<int>("reports");
    using K = ProcessResult::Kind;
    // Reports every 50 ms for 2.5 s, two and a half times the stall limit: a busy machine may
    // hold up a report several times over and the child must still count as alive.
    QTest::newRow("steady reports beyond the limit")
        << "i=0; while [ $i -lt 50 ]; do i=$((i+1)); "
           "printf 'out_time_us=%d\\nprogress=continue\\n' $i; sleep 0.05; done; "
           "printf 'out_time_us=99\\nprogress=end'; exit 0"
        << K::Finished << 51;
    // Other output does not count as a report.
    QTest::newRow("chatter without reports")
        << "while true; do echo frame=1; sleep 0.05; done" << K::Stalled << 0;
    QTest::newRow("silent after two reports")
        << "printf 'progress=continue\\nprogress=continue\\n'; exec sleep 30" << K::Stalled << 2;
    QTest::newRow("fails at once") << "exit 4" << K::Finished << 0;
}

void TestProcessRunner::progress_runner_kills_only_a_silent_child()
{
    QFETCH(QString, body);
    QFETCH(ProcessResult::Kind, kind);
    QFETCH(int, reports);
    const QString path = script(QStringLiteral("reporter.sh"), body);

    QList<QByteArray> lines;
    QElapsedTimer clock;
    clock.start();
    // Long beside the 50 ms between reports, short beside the 30 s a silent child would hang.
    const int stall_ms = 1000;
    const ProcessResult r = run_process_with_progress(
        path, {}, stall_ms, [&](const QByteArray& line) { lines << line; });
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

QTEST_GUILESS_MAIN(TestProcessRunner)
#include "tst_process_runner.moc"
