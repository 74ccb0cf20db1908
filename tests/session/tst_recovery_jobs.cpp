#include "session/recovery_jobs.h"
#include "tests/support/processes.h"
#include "tests/support/short_timing.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cmath>

// The start-up scan's own rules: how long it measures one recording, and that it stops when told.
class TestRecoveryJobs : public QObject {
    Q_OBJECT

private slots:
    void scan_measures_each_recording_within_its_budget_data();
    void scan_measures_each_recording_within_its_budget();
};

void TestRecoveryJobs::scan_measures_each_recording_within_its_budget_data()
{
    QTest::addColumn<int>("budget_ms");
    QTest::addColumn<bool>("abandoned");
    QTest::addColumn<double>("lead_s"); // offered: this much more than the longest spool file
    // Its longer device began half a minute after record was pressed (30.2 s on the time line).
    QTest::newRow("measured") << MANIFEST_SCAN_BUDGET_MS << false << 30.2;
    // Not measured: as long as its longest spool file, and still offered.
    QTest::newRow("out of time") << 0 << false << 0.0;
    // The program is closing: nothing is offered, and nothing is marked as reported.
    QTest::newRow("abandoned") << MANIFEST_SCAN_BUDGET_MS << true << 0.0;
}

void TestRecoveryJobs::scan_measures_each_recording_within_its_budget()
{
    QFETCH(int, budget_ms);
    QFETCH(bool, abandoned);
    QFETCH(double, lead_s);
    QTemporaryDir temp;
    QTemporaryDir home;
    QVERIFY(temp.isValid() && home.isValid());
    RecoveryManifest m;
    QVERIFY(short_timing::make_recording(temp.path(), short_timing::Damage::none, &m));
    m.timeline.start_ns -= 30'000'000'000LL;
    const qint64 pid = pid_of_an_ended_process(home.path());
    QVERIFY(pid > 0);
    m.manifest_path = QDir(temp.path()).filePath(manifest_file_name(1772658307250, pid));
    m.program_version = QStringLiteral("1.0");
    m.start_time = QDateTime(QDate(2026, 3, 4), QTime(21, 5, 7, 250));
    m.pid = pid;
    m.boot_id = current_boot_id();
    QVERIFY(write_recovery_manifest(m, nullptr));
    const QStringList before = QDir(temp.path()).entryList(QDir::Files);

    const std::atomic<bool> abandon { abandoned };
    const RecoveryScanResult found = scan_for_recoveries(temp.path(), 0, &abandon, budget_ms);
    QCOMPARE(found.problem_count, 0);
    QCOMPARE(QDir(temp.path()).entryList(QDir::Files), before);
    if (abandoned) {
        QVERIFY(found.recoverable.empty());
        return;
    }
    QCOMPARE(int(found.recoverable.size()), 1);
    const double spooled_s
        = double(QFileInfo(m.tracks[1].spool_path).size() / 2) / block_script::RATE;
    QVERIFY2(std::abs(found.recoverable[0].seconds - (spooled_s + lead_s)) < 0.01,
        qPrintable(QString::number(found.recoverable[0].seconds)));
}

QTEST_GUILESS_MAIN(TestRecoveryJobs)
#include "tst_recovery_jobs.moc"
