#include "engine/recovery_manifest.h"

#include <QProcess>
#include <QtTest>

#include <memory>

class TestRecoveryManifest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void round_trip();
    void broken_manifest_refused_data();
    void broken_manifest_refused();
    void finds_only_recordings_whose_process_is_gone();
    void missing_spool_file_is_a_problem();
    void duration_counts_whole_samples_of_the_shortest_track_data();
    void duration_counts_whole_samples_of_the_shortest_track();
    void delete_removes_spool_files_then_manifest();

private:
    RecoveryManifest sample(qint64 pid, qint64 ms = 1700000000000);
    void write_spool(const QString& name, qint64 bytes);
    // The id of a process that has ended.
    qint64 dead_pid();

    std::unique_ptr<QTemporaryDir> m_tmp;
};

void TestRecoveryManifest::init()
{
    m_tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tmp->isValid());
}

RecoveryManifest TestRecoveryManifest::sample(qint64 pid, qint64 ms)
{
    RecoveryManifest m;
    m.path = m_tmp->filePath(manifest_file_name(ms, pid));
    m.program_version = QStringLiteral("1.2.3");
    m.start_time = QDateTime(QDate(2026, 3, 4), QTime(21, 5, 7, 250));
    m.format = QStringLiteral("mp3");
    m.channels = 2;
    m.bit_rate = 192;
    m.sample_rate = 48000;
    m.pid = pid;
    m.tracks.push_back({ 3, QStringLiteral("麦克风 \"USB\""),
        QStringLiteral("rec_dev_3_%1.pcm").arg(ms), 48000, 80 });
    m.tracks.push_back({ 7, QStringLiteral("Stereo Mix"),
        QStringLiteral("rec_dev_7_%1.pcm").arg(ms), 44100, 100 });
    return m;
}

void TestRecoveryManifest::write_spool(const QString& name, qint64 bytes)
{
    QFile f(m_tmp->filePath(name));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(int(bytes), '\x01'));
}

qint64 TestRecoveryManifest::dead_pid()
{
    QProcess p;
    p.start(QStringLiteral("sh"), { QStringLiteral("-c"), QStringLiteral("exit 0") });
    if (!p.waitForStarted(5000))
        return 0;
    const qint64 pid = p.processId();
    p.waitForFinished(5000);
    return pid;
}

void TestRecoveryManifest::round_trip()
{
    const RecoveryManifest m = sample(4242);
    QString error;
    QVERIFY2(write_recovery_manifest(m, &error), qPrintable(error));
    // Written through a temporary file and a rename: only the manifest is left.
    QCOMPARE(
        QDir(m_tmp->path()).entryList(QDir::Files), QStringList { QFileInfo(m.path).fileName() });

    const auto back = read_recovery_manifest(m.path, &error);
    QVERIFY2(back, qPrintable(error));
    QCOMPARE(back->path, m.path);
    QCOMPARE(back->program_version, m.program_version);
    QCOMPARE(back->start_time, m.start_time);
    QCOMPARE(back->format, m.format);
    QCOMPARE(back->channels, m.channels);
    QCOMPARE(back->bit_rate, m.bit_rate);
    QCOMPARE(back->sample_rate, m.sample_rate);
    QCOMPARE(back->pid, m.pid);
    QCOMPARE(int(back->tracks.size()), 2);
    for (std::size_t i = 0; i < 2; ++i) {
        QCOMPARE(back->tracks[i].dev_idx, m.tracks[i].dev_idx);
        QCOMPARE(back->tracks[i].name, m.tracks[i].name);
        QCOMPARE(back->tracks[i].spool_file, m.tracks[i].spool_file);
        QCOMPARE(back->tracks[i].rate, m.tracks[i].rate);
        QCOMPARE(back->tracks[i].volume, m.tracks[i].volume);
        QCOMPARE(back->spool_path(back->tracks[i]), m_tmp->filePath(m.tracks[i].spool_file));
    }
}

void TestRecoveryManifest::broken_manifest_refused_data()
{
    QTest::addColumn<QByteArray>("content");
    const QByteArray good_device
        = R"({"index":1,"name":"Mic","spool_file":"rec_dev_1_5.pcm","rate":48000,"volume":100})";
    auto doc = [&](const QByteArray& device, const QByteArray& extra = "") {
        return QByteArray(R"({"program_version":"1","start_time":"2026-01-02T03:04:05.000",)"
                          R"("format":"wav","channels":1,"bit_rate":0,"sample_rate":48000,)")
            + extra + R"("pid":77,"devices":[)" + device + "]}";
    };
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("cut in the middle") << doc(good_device).left(60);
    QTest::newRow("not an object") << QByteArray("[1,2,3]");
    QTest::newRow("no devices") << doc("");
    QTest::newRow("spool file outside the folder")
        << doc(R"({"index":1,"name":"Mic","spool_file":"../etc/passwd","rate":48000})");
    QTest::newRow("spool file with a folder")
        << doc(R"({"index":1,"name":"Mic","spool_file":"sub/x.pcm","rate":48000})");
    QTest::newRow("spool file on a drive")
        << doc(R"({"index":1,"name":"Mic","spool_file":"C:x.pcm","rate":48000})");
    QTest::newRow("no rate") << doc(R"({"index":1,"name":"Mic","spool_file":"a.pcm"})");
    QByteArray no_pid = doc(good_device);
    no_pid.replace("\"pid\":77,", "");
    QTest::newRow("no process id") << no_pid;
    QByteArray bad_time = doc(good_device);
    bad_time.replace("2026-01-02T03:04:05.000", "yesterday");
    QTest::newRow("bad start time") << bad_time;
}

// A manifest that cannot be trusted is refused with a reason naming it; never a crash, never a
// path outside the temporary folder.
void TestRecoveryManifest::broken_manifest_refused()
{
    QFETCH(QByteArray, content);
    const QString path = m_tmp->filePath(manifest_file_name(5, 77));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();

    QString error;
    QVERIFY(!read_recovery_manifest(path, &error));
    QVERIFY2(error.contains(QDir::toNativeSeparators(path)), qPrintable(error));

    const auto found = find_abandoned_recordings(m_tmp->path());
    QCOMPARE(int(found.size()), 1);
    QVERIFY(!found[0].manifest);
    QCOMPARE(found[0].problem, error);
}

void TestRecoveryManifest::finds_only_recordings_whose_process_is_gone()
{
    const qint64 gone = dead_pid();
    QVERIFY(gone > 0);
    QVERIFY(!recording_process_alive(gone));
    QVERIFY(recording_process_alive(QCoreApplication::applicationPid()));

    RecoveryManifest running = sample(QCoreApplication::applicationPid(), 1000);
    RecoveryManifest older = sample(gone, 3000);
    older.start_time = older.start_time.addDays(-1);
    RecoveryManifest newer = sample(gone, 2000);
    for (const RecoveryManifest* m : { &running, &older, &newer }) {
        QVERIFY(write_recovery_manifest(*m, nullptr));
        for (const auto& t : m->tracks)
            write_spool(t.spool_file, 64);
    }
    write_spool(QStringLiteral("unrelated.json"), 10);

    const auto found = find_abandoned_recordings(m_tmp->path());
    QCOMPARE(int(found.size()), 2);
    QCOMPARE(found[0].path, older.path);
    QCOMPARE(found[1].path, newer.path);
    for (const auto& f : found) {
        QVERIFY(f.manifest);
        QVERIFY2(f.problem.isEmpty(), qPrintable(f.problem));
    }
}

void TestRecoveryManifest::missing_spool_file_is_a_problem()
{
    const RecoveryManifest m = sample(dead_pid());
    QVERIFY(write_recovery_manifest(m, nullptr));
    write_spool(m.tracks[0].spool_file, 64);

    const auto found = find_abandoned_recordings(m_tmp->path());
    QCOMPARE(int(found.size()), 1);
    QVERIFY(found[0].manifest);
    QVERIFY2(found[0].problem.contains(m.tracks[1].spool_file), qPrintable(found[0].problem));
    QVERIFY(!found[0].problem.contains(m.tracks[0].spool_file));
}

void TestRecoveryManifest::duration_counts_whole_samples_of_the_shortest_track_data()
{
    QTest::addColumn<qint64>("bytes_a"); // at 48000 Hz
    QTest::addColumn<qint64>("bytes_b"); // at 44100 Hz
    QTest::addColumn<double>("seconds");
    QTest::newRow("a shorter") << qint64(96000) << qint64(176400) << 1.0;
    QTest::newRow("b shorter") << qint64(960000) << qint64(88200) << 1.0;
    QTest::newRow("odd byte cut by a crash") << qint64(96001) << qint64(882000) << 1.0;
    QTest::newRow("empty track left out") << qint64(0) << qint64(441000) << 5.0;
    QTest::newRow("nothing recorded") << qint64(1) << qint64(0) << 0.0;
}

void TestRecoveryManifest::duration_counts_whole_samples_of_the_shortest_track()
{
    QFETCH(qint64, bytes_a);
    QFETCH(qint64, bytes_b);
    QFETCH(double, seconds);
    const RecoveryManifest m = sample(1);
    write_spool(m.tracks[0].spool_file, bytes_a);
    write_spool(m.tracks[1].spool_file, bytes_b);
    QCOMPARE(m.duration_seconds(), seconds);
}

void TestRecoveryManifest::delete_removes_spool_files_then_manifest()
{
    const RecoveryManifest m = sample(dead_pid());
    QVERIFY(write_recovery_manifest(m, nullptr));
    write_spool(m.tracks[0].spool_file, 64);
    write_spool(m.tracks[1].spool_file, 64);
    write_spool(QStringLiteral("rec_dev_9_1.pcm"), 64); // someone else's

    QString error;
    QVERIFY2(delete_recording(m, &error), qPrintable(error));
    QCOMPARE(QDir(m_tmp->path()).entryList(QDir::Files), QStringList { "rec_dev_9_1.pcm" });
}

QTEST_GUILESS_MAIN(TestRecoveryManifest)
#include "tst_recovery_manifest.moc"
