#include "engine/block_timing.h"
#include "engine/recovery_manifest.h"
#include "tests/support/processes.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

#include <memory>

#if defined(Q_OS_UNIX)
#include <sys/stat.h>
#include <unistd.h>
#endif

class TestRecoveryManifest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void round_trip();
    void old_manifest_without_loss_flags_read();
    void write_replaces_a_planted_link_data();
    void write_replaces_a_planted_link();
    void broken_manifest_refused_data();
    void broken_manifest_refused();
    void damaged_time_line_keeps_its_sound_part_data();
    void damaged_time_line_keeps_its_sound_part();
    void finds_only_recordings_whose_process_is_gone();
    void missing_spool_file_is_a_problem();
    void found_in_our_private_folder_only_data();
    void found_in_our_private_folder_only();
    void untrusted_files_left_alone_data();
    void untrusted_files_left_alone();
    void duration_counts_whole_samples_of_the_shortest_track_data();
    void duration_counts_whole_samples_of_the_shortest_track();
    void untimed_audio_past_the_mix_is_kept_data();
    void untimed_audio_past_the_mix_is_kept();
    void delete_removes_spool_files_then_manifest();
    void huge_device_name_still_gives_a_readable_manifest();
    void hard_linked_spool_file_is_refused();
    void reused_process_id_does_not_hide_a_recording();
    void manifest_names_cannot_be_foreseen();
    void reader_survives_mutated_manifests();

private:
    // Only fills the structure and writes nothing. The number ms goes into both spool names, so
    // manifests that share a folder need different values or they would name the same spool files.
    RecoveryManifest sample(qint64 pid, qint64 ms = 1700000000000);
    // A failed check in here ends only this helper. The calling test is marked failed but runs on.
    void write_spool(const QString& path, qint64 bytes);
    QByteArray read_all(const QString& path);
    // The id of a process that has ended.
    // The id of a process that runs until cleanup().
    qint64 running_pid();

    // The folder that is searched. Tests count its files and the recordings found in it, so helper
    // files belong in the other folder unless they are part of the case.
    std::unique_ptr<QTemporaryDir> m_tmp;
    // Holds link targets and the files of helper processes, out of sight of the search.
    std::unique_ptr<QTemporaryDir> m_elsewhere;
    // Empty until a test first asks for a running process.
    std::unique_ptr<QProcess> m_running;
};

void TestRecoveryManifest::init()
{
    // Assigning a new folder destroys the one from the previous test, and QTemporaryDir then
    // removes it with its contents.
    m_tmp = std::make_unique<QTemporaryDir>();
    m_elsewhere = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tmp->isValid() && m_elsewhere->isValid());
}

void TestRecoveryManifest::cleanup()
{
    // The process is waited for after the kill so that it has ended before its QProcess goes.
    // Destroying a QProcess that still runs makes Qt warn and kill it there.
    if (m_running) {
        m_running->kill();
        m_running->waitForFinished(5000);
        m_running.reset();
    }
}

qint64 TestRecoveryManifest::running_pid()
{
    // One process serves the whole test: later calls return the same id.
    if (!m_running)
        m_running = start_running_process(m_elsewhere->path());
    // Zero means that the process could not be started, so callers must check for an id above zero
    // before building a manifest on it.
    return m_running ? m_running->processId() : 0;
}

QByteArray TestRecoveryManifest::read_all(const QString& path)
{
    QFile f(path);
    // The marker keeps a file that can't be opened apart from an empty one, so a comparison of
    // contents fails instead of passing by accident.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

RecoveryManifest TestRecoveryManifest::sample(qint64 pid, qint64 ms)
{
    RecoveryManifest m;
    // The file name has a random part, so calling manifest_file_name() again gives another path.
    // Tests must take the path from this field.
    m.manifest_path = m_tmp->filePath(manifest_file_name(ms, pid));
    m.program_version = QStringLiteral("1.2.3");
    // The 250 milliseconds make the round trip show whether fractions of a second are kept.
    m.start_time = QDateTime(QDate(2026, 3, 4), QTime(21, 5, 7, 250));
    m.format = QStringLiteral("mp3");
    m.channels = 2;
    m.bit_rate = 192;
    m.sample_rate = 48000;
    m.pid = pid;
    // With the present boot id a sample counts as made since the last restart, so the search has
    // to judge it by its process. Tests about a restart overwrite this field.
    m.boot_id = current_boot_id();
    // The name holds non-ASCII letters and quotes, which have to survive JSON escaping. The two
    // tracks differ in index, name, rate and volume, so values swapped between them would show.
    m.tracks.push_back({ 3, QStringLiteral("麦克风 \"USB\""),
        m_tmp->filePath(QStringLiteral("rec_dev_3_%1.pcm").arg(ms)), 48000, 80 });
    m.tracks.push_back({ 7, QStringLiteral("Stereo Mix"),
        m_tmp->filePath(QStringLiteral("rec_dev_7_%1.pcm").arg(ms)), 44100, 100 });
    return m;
}

void TestRecoveryManifest::write_spool(const QString& path, qint64 bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // Size matters more than content here: samples are two bytes, so 96000 bytes are 48000 mono
    // samples and an odd count leaves half a sample at the end.
    f.write(QByteArray(int(bytes), '\x01'));
}

void TestRecoveryManifest::round_trip()
{
    RecoveryManifest m = sample(4242);
    m.boot_id = QStringLiteral("0b6f1c1e-2d1a-4d43-9a55-0f8e1d2c3b4a");
    m.tracks[1].lost = true;
    m.tracks[1].channels = 2;
    m.separate_tracks = true;
    // The opposite of the settings' defaults, so that a field read back as its default shows.
    m.echo_cancel = false;
    m.noise_suppress = true;
    m.tracks[0].computer_sound = true;
    m.timeline.start_ns = 9'007'199'254'740'993LL; // beyond a double's exact integers
    m.timeline.pauses
        = { { 9'007'199'354'740'993LL, 9'007'199'454'740'995LL }, { 9'007'199'554'740'993LL, 0 } };
    m.timeline.known_until_ns = 9'007'199'654'740'997LL;
    m.tracks[0].timing_path = timing_path_for(m.tracks[0].spool_path);
    QString error;
    QVERIFY2(write_recovery_manifest(m, &error), qPrintable(error));
    // Written through a temporary file and a rename: only the manifest is left.
    QCOMPARE(QDir(m_tmp->path()).entryList(QDir::Files),
        QStringList { QFileInfo(m.manifest_path).fileName() });

    const auto back = read_recovery_manifest(m.manifest_path, &error);
    QVERIFY2(back, qPrintable(error));
    // Steady-clock nanoseconds survive to the last digit, pauses in order, one still open.
    QCOMPARE(back->timeline.start_ns, m.timeline.start_ns);
    QCOMPARE(back->timeline.end_ns, m.timeline.end_ns);
    QCOMPARE(back->timeline.known_until_ns, m.timeline.known_until_ns);
    QCOMPARE(int(back->timeline.pauses.size()), 2);
    QCOMPARE(back->timeline.pauses[0].start_ns, m.timeline.pauses[0].start_ns);
    QCOMPARE(back->timeline.pauses[0].end_ns, m.timeline.pauses[0].end_ns);
    QCOMPARE(back->timeline.pauses[1].end_ns, std::int64_t(0));
    QCOMPARE(back->tracks[0].timing_path, m.tracks[0].timing_path);
    QVERIFY(back->tracks[1].timing_path.isEmpty());
    QCOMPARE(back->manifest_path, m.manifest_path);
    QCOMPARE(back->program_version, m.program_version);
    QCOMPARE(back->start_time, m.start_time);
    QCOMPARE(back->format, m.format);
    QCOMPARE(back->channels, m.channels);
    QCOMPARE(back->bit_rate, m.bit_rate);
    QCOMPARE(back->sample_rate, m.sample_rate);
    QCOMPARE(back->pid, m.pid);
    QCOMPARE(back->boot_id, m.boot_id);
    QVERIFY(back->separate_tracks);
    QVERIFY(!back->echo_cancel);
    QVERIFY(back->noise_suppress);
    QCOMPARE(int(back->tracks.size()), 2);
    for (std::size_t i = 0; i < 2; ++i) {
        QCOMPARE(back->tracks[i].dev_idx, m.tracks[i].dev_idx);
        QCOMPARE(back->tracks[i].name, m.tracks[i].name);
        QCOMPARE(back->tracks[i].spool_path, m.tracks[i].spool_path);
        QCOMPARE(back->tracks[i].rate, m.tracks[i].rate);
        QCOMPARE(back->tracks[i].volume, m.tracks[i].volume);
        QCOMPARE(back->tracks[i].lost, m.tracks[i].lost);
        QCOMPARE(back->tracks[i].channels, m.tracks[i].channels);
        QCOMPARE(back->tracks[i].computer_sound, m.tracks[i].computer_sound);
    }
    // And the other way round.
    m.echo_cancel = true;
    m.noise_suppress = false;
    m.tracks[0].computer_sound = false;
    m.tracks[1].computer_sound = true;
    QVERIFY2(write_recovery_manifest(m, &error), qPrintable(error));
    const auto again = read_recovery_manifest(m.manifest_path, &error);
    QVERIFY2(again, qPrintable(error));
    QVERIFY(again->echo_cancel);
    QVERIFY(!again->noise_suppress);
    QVERIFY(!again->tracks[0].computer_sound);
    QVERIFY(again->tracks[1].computer_sound);
}

// Manifests written before the loss flag, the boot id and the spool files' channels were stored
// stay recoverable: their spool files are mono.
void TestRecoveryManifest::old_manifest_without_loss_flags_read()
{
    const QString path = m_tmp->filePath(manifest_file_name(5, 77));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(
        R"({"program_version":"1","start_time":"2026-01-02T03:04:05.000","format":"wav",)"
        R"("channels":1,"bit_rate":0,"sample_rate":48000,"pid":77,"devices":[)"
        R"({"index":1,"name":"Mic","spool_file":"rec_dev_1_5.pcm","rate":48000,"volume":100}]})");
    f.close();
    QString error;
    const auto m = read_recovery_manifest(path, &error);
    QVERIFY2(m, qPrintable(error));
    QVERIFY(m->boot_id.isEmpty());
    QCOMPARE(int(m->tracks.size()), 1);
    QVERIFY(!m->tracks[0].lost);
    QCOMPARE(m->tracks[0].channels, 1);
    // Made before each source could have a file of its own: the mix alone.
    QVERIFY(!m->separate_tracks);
    // Made before microphones were cleaned: saved as recorded, whatever the settings now say.
    QVERIFY(!m->echo_cancel);
    QVERIFY(!m->noise_suppress);
    QVERIFY(!m->tracks[0].computer_sound);
}

void TestRecoveryManifest::write_replaces_a_planted_link_data()
{
    QTest::addColumn<bool>("victim_exists");
    QTest::newRow("link to a file") << true;
    // With a dangling link, a writer that opened the name directly would create the target, so the
    // test checks that the target still doesn't exist.
    QTest::newRow("link to nothing yet") << false;
}

// Someone else may plant a link at the predictable name in the shared folder: the write
// replaces the link and never touches what it points to.
void TestRecoveryManifest::write_replaces_a_planted_link()
{
#if defined(Q_OS_UNIX)
    QFETCH(bool, victim_exists);
    const QString victim = m_elsewhere->filePath(QStringLiteral("victim.txt"));
    if (victim_exists) {
        QFile v(victim);
        QVERIFY(v.open(QIODevice::WriteOnly));
        v.write("precious");
    }
    const RecoveryManifest m = sample(4242);
    // The link sits at the manifest's path and points to the victim. The order matters: the path
    // must come from the sample, because another call for the name would give a different one.
    QVERIFY(QFile::link(victim, m.manifest_path));

    QString error;
    QVERIFY2(write_recovery_manifest(m, &error), qPrintable(error));
    if (victim_exists)
        QCOMPARE(read_all(victim), QByteArray("precious"));
    else
        QVERIFY(!QFileInfo::exists(victim));
    const QFileInfo written(m.manifest_path);
    QVERIFY(!written.isSymLink());
    QVERIFY(written.isFile());
    struct stat st { };
    // lstat() looks at the name itself and does not follow a link, so the mode read is that of the
    // new file: readable and writable by its owner only.
    QCOMPARE(::lstat(QFile::encodeName(m.manifest_path).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 07777), 0600);
    QVERIFY2(read_recovery_manifest(m.manifest_path, &error), qPrintable(error));
    // Hidden and System are included so that a leftover temporary file with a leading dot or a
    // dangling link would also be listed and fail the comparison.
    QCOMPARE(QDir(m_tmp->path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
        QStringList { written.fileName() });
#else
    QSKIP("The temporary folder is the user's own here");
#endif
}

void TestRecoveryManifest::broken_manifest_refused_data()
{
    QTest::addColumn<QByteArray>("content");
    const QByteArray good_device
        = R"({"index":1,"name":"Mic","spool_file":"rec_dev_1_5.pcm","rate":48000,"volume":100})";
    // Builds a whole manifest around one device. The extra text lands in front of "pid", so it
    // must end with a comma or the row would be refused merely for bad JSON.
    auto doc = [&](const QByteArray& device, const QByteArray& extra = "") {
        return QByteArray(R"({"program_version":"1","start_time":"2026-01-02T03:04:05.000",)"
                          R"("format":"wav","channels":1,"bit_rate":0,"sample_rate":48000,)")
            + extra + R"("pid":77,"devices":[)" + device + "]}";
    };
    QTest::newRow("empty file") << QByteArray();
    // The first 60 bytes end just before the closing quote of the start time, so the text stops
    // inside a string.
    QTest::newRow("cut in the middle") << doc(good_device).left(60);
    QTest::newRow("not an object") << QByteArray("[1,2,3]");
    QTest::newRow("no devices") << doc("");
    // This row and the next five change only the spool file's name: it has to be a bare file name
    // of the form rec_dev_, device number, underscore, number, .pcm, with nothing before or after.
    QTest::newRow("spool file outside the folder")
        << doc(R"({"index":1,"name":"Mic","spool_file":"../etc/passwd","rate":48000})");
    QTest::newRow("spool file with a folder")
        << doc(R"({"index":1,"name":"Mic","spool_file":"sub/x.pcm","rate":48000})");
    QTest::newRow("spool file on a drive")
        << doc(R"({"index":1,"name":"Mic","spool_file":"C:x.pcm","rate":48000})");
    QTest::newRow("spool file not named by the recorder")
        << doc(R"({"index":1,"name":"Mic","spool_file":"notes.txt","rate":48000})");
    QTest::newRow("spool name with a tail")
        << doc(R"({"index":1,"name":"Mic","spool_file":"rec_dev_1_5.pcm.bak","rate":48000})");
    QTest::newRow("spool name without a device number")
        << doc(R"({"index":1,"name":"Mic","spool_file":"rec_dev__5.pcm","rate":48000})");
    QTest::newRow("no rate") << doc(R"({"index":1,"name":"Mic","spool_file":"rec_dev_1_5.pcm"})");
    // The accepted rates run from 8000 to 384000, so 7999 and 384001 are the nearest values
    // outside.
    QTest::newRow("track rate too low")
        << doc(R"({"index":1,"name":"Mic","spool_file":"rec_dev_1_5.pcm","rate":7999})");
    QTest::newRow("track rate too high")
        << doc(R"({"index":1,"name":"Mic","spool_file":"rec_dev_1_5.pcm","rate":384001})");
    // Replaces text in an otherwise good manifest. The searched text must match exactly: if it did
    // not, the manifest would stay valid and the row would fail because it is accepted.
    auto with = [&](const QByteArray& from, const QByteArray& to) {
        QByteArray d = doc(good_device);
        d.replace(from, to);
        return d;
    };
    // The key here is the mix's "sample_rate". The device's own "rate" does not match the searched
    // text and keeps its good value.
    QTest::newRow("mix rate too low") << with("\"sample_rate\":48000", "\"sample_rate\":7999");
    QTest::newRow("mix rate too high")
        << with("\"sample_rate\":48000", "\"sample_rate\":2000000000");
    QTest::newRow("no channels") << with("\"channels\":1", "\"channels\":0");
    // The good device has no channel count, so one is added behind its volume. The rows that
    // replace "channels":1 therefore reach only the mix's count.
    QTest::newRow("a spool file of three channels")
        << with("\"volume\":100}", "\"volume\":100,\"channels\":3}");
    QTest::newRow("three channels") << with("\"channels\":1", "\"channels\":3");
    QByteArray no_pid = doc(good_device);
    no_pid.replace("\"pid\":77,", "");
    QTest::newRow("no process id") << no_pid;
    QByteArray bad_time = doc(good_device);
    bad_time.replace("2026-01-02T03:04:05.000", "yesterday");
    QTest::newRow("bad start time") << bad_time;
    // A timing file must carry the name of its own spool file with the other ending. Here it has
    // device 2 beside a spool file of device 1, though the name is well formed by itself.
    QTest::newRow("timing file not the spool file's partner")
        << doc(R"({"index":1,"name":"Mic","spool_file":"rec_dev_1_5.pcm","rate":48000,)"
               R"("timing_file":"rec_dev_2_5.tim"})");
    QTest::newRow("timing file elsewhere")
        << doc(R"({"index":1,"name":"Mic","spool_file":"rec_dev_1_5.pcm","rate":48000,)"
               R"("timing_file":"../rec_dev_1_5.tim"})");
    // Times are stored as strings. A time line that is present must have a start other than 0,
    // even when its end is given.
    QTest::newRow("time line without a start")
        << doc(good_device, R"("timeline":{"start_ns":"0","end_ns":"5","pauses":[]},)");
    // Each pause is a pair of start and end, and an open one still has both, with 0 as its end. A
    // single value is refused.
    QTest::newRow("time line with a pause of one end")
        << doc(good_device, R"("timeline":{"start_ns":"7","end_ns":"0","pauses":[["9"]]},)");
}

// A manifest that cannot be trusted is refused with a reason naming it; never a crash, never a
// path outside the temporary folder.
void TestRecoveryManifest::broken_manifest_refused()
{
    QFETCH(QByteArray, content);
    // The file has a proper manifest name, so the search below picks it up and has to deal with
    // its content.
    const QString path = m_tmp->filePath(manifest_file_name(5, 77));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();

    QString error;
    QVERIFY(!read_recovery_manifest(path, &error));
    QVERIFY2(error.contains(QDir::toNativeSeparators(path)), qPrintable(error));

    // The search lists a broken manifest too, instead of skipping it: the entry has no manifest,
    // and its problem is the same text the reader gave.
    const auto found = find_abandoned_recordings(m_tmp->path(), 0);
    QCOMPARE(int(found.size()), 1);
    QVERIFY(!found[0].manifest);
    QCOMPARE(found[0].problem, error);
}

void TestRecoveryManifest::damaged_time_line_keeps_its_sound_part_data()
{
    QTest::addColumn<QByteArray>("timeline");
    QTest::addColumn<qint64>("end_ns");
    QTest::addColumn<int>("pauses");
    QTest::newRow("sound") << QByteArray(
        R"({"start_ns":"1000","end_ns":"9000","pauses":[["2000","3000"]]})")
                           << qint64(9000) << 1;
    QTest::newRow("paused when the program died")
        << QByteArray(R"({"start_ns":"1000","end_ns":"0","pauses":[["2000","3000"],["4000","0"]]})")
        << qint64(0) << 2;
    // Lasts to its last audio.
    QTest::newRow("ends before it starts")
        << QByteArray(R"({"start_ns":"5000","end_ns":"10","pauses":[]})") << qint64(0) << 0;
    // No pause is cut: silence is added, no audio lost.
    QTest::newRow("pauses out of order") << QByteArray(
        R"({"start_ns":"1000","end_ns":"9000","pauses":[["5000","6000"],["2000","3000"]]})")
                                         << qint64(9000) << 0;
    QTest::newRow("a pause that ends before it begins")
        << QByteArray(R"({"start_ns":"1000","end_ns":"9000","pauses":[["3000","2000"]]})")
        << qint64(9000) << 0;
    QTest::newRow("an open pause before another")
        << QByteArray(R"({"start_ns":"1000","end_ns":"0","pauses":[["2000","0"],["3000","4000"]]})")
        << qint64(0) << 0;
    QTest::newRow("a pause before the start")
        << QByteArray(R"({"start_ns":"1000","end_ns":"9000","pauses":[["10","20"]]})")
        << qint64(9000) << 0;
    QTest::newRow("a pause after the end")
        << QByteArray(R"({"start_ns":"1000","end_ns":"9000","pauses":[["9500","9600"]]})")
        << qint64(9000) << 0;
    QTest::newRow("the ends of the range")
        << QByteArray(R"({"start_ns":"-9223372036854775807","end_ns":"9223372036854775807",)"
                      R"("pauses":[["-9223372036854775808","9223372036854775807"]]})")
        << qint64(9223372036854775807LL) << 0;
}

// A time line the capture cannot have made (a damaged manifest) still recovers the recording:
// its start places the timing files, and an end or pauses out of order are left out rather than
// stretch or cut the recording.
void TestRecoveryManifest::damaged_time_line_keeps_its_sound_part()
{
    QFETCH(QByteArray, timeline);
    QFETCH(qint64, end_ns);
    QFETCH(int, pauses);
    const QString path = m_tmp->filePath(manifest_file_name(5, 77));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(
        QByteArray(R"({"program_version":"1","start_time":"2026-01-02T03:04:05.000",)"
                   R"("format":"wav","channels":1,"bit_rate":0,"sample_rate":48000,"timeline":)")
        + timeline
        + R"(,"pid":77,"devices":[{"index":1,"name":"Mic","spool_file":"rec_dev_1_5.pcm",)"
          R"("rate":48000,"volume":100}]})");
    f.close();

    QString error;
    const std::optional<RecoveryManifest> m = read_recovery_manifest(path, &error);
    QVERIFY2(m, qPrintable(error));
    QVERIFY(m->timeline.valid());
    QVERIFY(m->timeline.well_formed());
    QCOMPARE(m->timeline.end_ns, end_ns);
    QCOMPARE(int(m->timeline.pauses.size()), pauses);
}

// A recording keeps its files in the program's private folder in the temporary folder, where
// the next start looks; a folder of that name anyone else could enter, or a link of that name,
// is no folder of ours, and what lies in it is not offered.
void TestRecoveryManifest::found_in_our_private_folder_only_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("found");
    QTest::newRow("our private folder") << "private" << true;
    QTest::newRow("a folder of its name open to others") << "open" << false;
    QTest::newRow("a link of its name to another folder") << "link" << false;
}

void TestRecoveryManifest::found_in_our_private_folder_only()
{
#ifndef Q_OS_UNIX
    QSKIP("POSIX modes and links");
#else
    QFETCH(QString, folder);
    QFETCH(bool, found);
    const QString own = m_tmp->filePath(QStringLiteral("vantorel-%1").arg(::geteuid()));
    QString place = own;
    if (folder == QLatin1String("link")) {
        place = m_elsewhere->path();
        QVERIFY(QFile::link(place, own));
    } else {
        QVERIFY(QDir().mkpath(own));
        QVERIFY(::chmod(QFile::encodeName(own).constData(),
                    folder == QLatin1String("open") ? 0755 : 0700)
            == 0);
    }
    RecoveryManifest m = sample(pid_of_an_ended_process(m_elsewhere->path()));
    m.manifest_path = QDir(place).filePath(QFileInfo(m.manifest_path).fileName());
    for (RecordedTrack& t : m.tracks) {
        t.spool_path = QDir(place).filePath(QFileInfo(t.spool_path).fileName());
        write_spool(t.spool_path, 64);
    }
    QString error;
    QVERIFY2(write_recovery_manifest(m, &error), qPrintable(error));

    const auto recordings = find_abandoned_recordings(m_tmp->path(), 0);
    QCOMPARE(int(recordings.size()), found ? 1 : 0);
    if (found) {
        QCOMPARE(recordings[0].path, m.manifest_path);
        QVERIFY2(recordings[0].problem.isEmpty(), qPrintable(recordings[0].problem));
    }
#endif
}

void TestRecoveryManifest::finds_only_recordings_whose_process_is_gone()
{
    // This id belonged to a real process that has ended, so the liveness check asks the system
    // about an id it has really given out.
    const qint64 gone = pid_of_an_ended_process(m_elsewhere->path());
    const qint64 running = running_pid();
    QVERIFY(gone > 0 && running > 0);
    QVERIFY(!recording_process_alive(sample(gone)));
    // A recording begins after its program starts: where process ids are told apart by their
    // start (Windows), an older recording would name another process.
    RecoveryManifest alive = sample(running);
    alive.start_time = QDateTime::currentDateTime();
    QVERIFY(recording_process_alive(alive));

    // This recording is still in progress, so the search must leave it out. It is written to disk
    // like the others but is missing from the expected list.
    RecoveryManifest live = sample(running, 1000);
    live.start_time = QDateTime::currentDateTime();
    // Results come oldest first by start time, not by file name: this one starts a day before the
    // next although its name holds 3000 against 2000.
    RecoveryManifest older = sample(gone, 3000);
    older.start_time = older.start_time.addDays(-1);
    RecoveryManifest newer = sample(gone, 2000);
    // This process has recorded nothing yet: a manifest with its id is an earlier process's.
    RecoveryManifest earlier_self = sample(QCoreApplication::applicationPid(), 4000);
    earlier_self.start_time = earlier_self.start_time.addSecs(3600);
    // Pointers to the locals, in the order the search should return them. The start times are one
    // day earlier, the sample's own time, and one hour later.
    std::vector<const RecoveryManifest*> expected { &older, &newer, &earlier_self };
    // Before the last restart the id of a running process was someone else's.
    // The system's boot id tells so where there is one; on Windows, that the process started
    // after the recording began.
    RecoveryManifest before_restart = sample(running, 5000);
    before_restart.start_time = before_restart.start_time.addSecs(7200);
    // Stays false where nothing can tell the restart. The manifest is then written all the same
    // but, with a running process's id, is not expected among the results.
    bool restart_told = false;
    if (!current_boot_id().isEmpty()) {
        // Any boot id that differs from the present one will do: the id of the running process
        // then counts for nothing.
        before_restart.boot_id = QStringLiteral("3f2e1d0c-0000-4000-8000-000000000001");
        restart_told = true;
    }
#ifdef Q_OS_WIN
    restart_told = true;
#endif
    if (restart_told) {
        QVERIFY(!recording_process_alive(before_restart));
        expected.push_back(&before_restart);
    }
    // Five recordings go to disk, of which four are expected, or three where a restart can't be
    // told.
    for (const RecoveryManifest* m : { &live, &older, &newer, &earlier_self, &before_restart }) {
        QVERIFY(write_recovery_manifest(*m, nullptr));
        for (const auto& t : m->tracks)
            write_spool(t.spool_path, 64);
    }
    // A JSON file without a manifest's name must not be listed, not even as a broken one.
    write_spool(m_tmp->filePath(QStringLiteral("unrelated.json")), 10);

    // Passing this process's own id makes manifests that carry it count as left by an earlier
    // process, though the process is plainly running.
    const auto found = find_abandoned_recordings(m_tmp->path(), QCoreApplication::applicationPid());
    // The sizes are compared first, since a mismatch ends the test here and keeps the loop below
    // inside the expected list.
    QCOMPARE(int(found.size()), int(expected.size()));
    for (std::size_t i = 0; i < found.size(); ++i) {
        QCOMPARE(found[i].path, expected[i]->manifest_path);
        QVERIFY(found[i].manifest);
        QVERIFY2(found[i].problem.isEmpty(), qPrintable(found[i].problem));
    }
}

void TestRecoveryManifest::missing_spool_file_is_a_problem()
{
    const RecoveryManifest m = sample(pid_of_an_ended_process(m_elsewhere->path()));
    QVERIFY(write_recovery_manifest(m, nullptr));
    // Only the first track gets its file. The second one's path is named by the manifest but
    // doesn't exist.
    write_spool(m.tracks[0].spool_path, 64);

    const auto found = find_abandoned_recordings(m_tmp->path(), 0);
    QCOMPARE(int(found.size()), 1);
    // The manifest is still handed over along with the problem, which names only the missing file.
    QVERIFY(found[0].manifest);
    QVERIFY2(found[0].problem.contains(QDir::toNativeSeparators(m.tracks[1].spool_path)),
        qPrintable(found[0].problem));
    QVERIFY(!found[0].problem.contains(m.tracks[0].spool_path));
}

void TestRecoveryManifest::untrusted_files_left_alone_data()
{
    QTest::addColumn<bool>("manifest"); // else the first spool file
    QTest::addColumn<bool>("link");     // else a file of another user
    QTest::newRow("manifest is a link") << true << true;
    QTest::newRow("manifest of another user") << true << false;
    QTest::newRow("spool file is a link") << false << true;
    QTest::newRow("spool file of another user") << false << false;
}

// In the shared folder anyone can put files at our names: a manifest that is not this user's
// own file is passed over; a recording naming such a spool file is a problem. Neither the
// file nor what a link points to is ever deleted.
void TestRecoveryManifest::untrusted_files_left_alone()
{
#if defined(Q_OS_UNIX)
    QFETCH(bool, manifest);
    QFETCH(bool, link);
    // Only root may give a file away with chown(), so these rows are skipped for an ordinary user.
    // The link rows run for anyone.
    if (!link && ::geteuid() != 0)
        QSKIP("Giving a file to another user needs root");
    const RecoveryManifest m = sample(pid_of_an_ended_process(m_elsewhere->path()));
    QVERIFY(write_recovery_manifest(m, nullptr));
    write_spool(m.tracks[0].spool_path, 64);
    write_spool(m.tracks[1].spool_path, 64);
    const QString untrusted = manifest ? m.manifest_path : m.tracks[0].spool_path;
    const QString target = m_elsewhere->filePath(QStringLiteral("target"));
    if (link) {
        // The real file moves away and a link takes its place. Content and owner stay right, so
        // being a link is the only ground for refusing it.
        QVERIFY(QFile::rename(untrusted, target));
        QVERIFY(QFile::link(target, untrusted));
    } else {
        QCOMPARE(::chown(QFile::encodeName(untrusted).constData(), 65534, 65534), 0);
    }
    // Read through the link, or as root after the change of owner, to compare with the content
    // after the refused deletion.
    const QByteArray content = read_all(untrusted);

    const auto found = find_abandoned_recordings(m_tmp->path(), 0);
    if (manifest) {
        // Unlike a broken manifest, one of doubtful ownership gives no entry at all.
        QVERIFY(found.empty());
    } else {
        QCOMPARE(int(found.size()), 1);
        QVERIFY2(found[0].problem.contains(QDir::toNativeSeparators(untrusted)),
            qPrintable(found[0].problem));
        QVERIFY(!found[0].problem.contains(QDir::toNativeSeparators(m.tracks[1].spool_path)));
    }

    QString error;
    // The deletion gets the manifest from memory, not from the search, so it has to check the
    // files itself.
    QVERIFY(!delete_recording(m, &error));
    QVERIFY2(error.contains(QDir::toNativeSeparators(untrusted)), qPrintable(error));
    // The link must still be a link and a plain file still plain. The content alone would look the
    // same through either.
    QCOMPARE(QFileInfo(untrusted).isSymLink(), link);
    QCOMPARE(read_all(untrusted), content);
    // Nothing of the recording went: it stays whole for a look by hand.
    for (const QString& path : { m.manifest_path, m.tracks[0].spool_path, m.tracks[1].spool_path })
        QVERIFY2(QFileInfo(path).isSymLink() || QFileInfo::exists(path), qPrintable(path));
#else
    QSKIP("The temporary folder is the user's own here");
#endif
}

void TestRecoveryManifest::duration_counts_whole_samples_of_the_shortest_track_data()
{
    QTest::addColumn<qint64>("bytes_a"); // at 48000 Hz
    QTest::addColumn<qint64>("bytes_b"); // at 44100 Hz
    QTest::addColumn<bool>("lost_a");
    QTest::addColumn<bool>("lost_b");
    QTest::addColumn<double>("seconds");
    // Seconds are bytes / 2 / rate: 96000 / 2 / 48000 gives 1 s and 176400 / 2 / 44100 gives 2 s,
    // and the shorter one counts.
    QTest::newRow("a shorter") << qint64(96000) << qint64(176400) << false << false << 1.0;
    QTest::newRow("b shorter") << qint64(960000) << qint64(88200) << false << false << 1.0;
    // 96001 bytes hold 48000 whole samples and one stray byte, which is dropped, so the track
    // lasts exactly 1 s.
    QTest::newRow("odd byte cut by a crash")
        << qint64(96001) << qint64(882000) << false << false << 1.0;
    // Without this exception an empty track would make the duration 0. The other track has 441000
    // / 2 / 44100 = 5 s.
    QTest::newRow("empty track left out") << qint64(0) << qint64(441000) << false << false << 5.0;
    // One byte is no whole sample, so both tracks are empty and nothing is left to measure.
    QTest::newRow("nothing recorded") << qint64(1) << qint64(0) << false << false << 0.0;
    // A lost device does not cut the mix short, like the mixdown itself.
    QTest::newRow("lost shorter track") << qint64(96000) << qint64(264600) << true << false << 3.0;
    // Track a has 5 s but is lost. The answer comes from the surviving track: 88200 / 2 / 44100 =
    // 1 s.
    QTest::newRow("lost longer track") << qint64(480000) << qint64(88200) << true << false << 1.0;
    // With no surviving track the longest lost one decides: 1 s against 264600 / 2 / 44100 = 3 s.
    QTest::newRow("all lost: the longest")
        << qint64(96000) << qint64(264600) << true << true << 3.0;
    QTest::newRow("lost empty track") << qint64(0) << qint64(88200) << true << false << 1.0;
}

void TestRecoveryManifest::duration_counts_whole_samples_of_the_shortest_track()
{
    QFETCH(qint64, bytes_a);
    QFETCH(qint64, bytes_b);
    QFETCH(bool, lost_a);
    QFETCH(bool, lost_b);
    QFETCH(double, seconds);
    // The duration is worked out from the files' sizes at the tracks' paths, so no manifest has to
    // be written here.
    RecoveryManifest m = sample(1);
    m.tracks[0].lost = lost_a;
    m.tracks[1].lost = lost_b;
    write_spool(m.tracks[0].spool_path, bytes_a);
    write_spool(m.tracks[1].spool_path, bytes_b);
    QCOMPARE(m.duration_seconds(), seconds);
}

void TestRecoveryManifest::untimed_audio_past_the_mix_is_kept_data()
{
    QTest::addColumn<double>("seconds_a"); // at 48000 Hz
    QTest::addColumn<double>("seconds_b"); // at 44100 Hz
    QTest::addColumn<bool>("lost_a");
    QTest::addColumn<bool>("kept_a");
    QTest::addColumn<bool>("kept_b");
    // The devices' start-up differences: what the mix leaves out of the longer is not counted.
    QTest::newRow("a second apart") << 5.0 << 6.0 << false << false << false;
    QTest::newRow("five seconds apart") << 5.0 << 10.0 << false << false << true;
    QTest::newRow("the longer first") << 10.0 << 5.0 << false << true << false;
    // A lost device does not shorten the mix: the other one's audio is all in it.
    QTest::newRow("the shorter lost") << 5.0 << 10.0 << true << false << false;
}

// Tracks without times end with the shortest: one that holds far more than that has audio the
// saved file lacks, which keeps the spool files (and is said) rather than losing it.
void TestRecoveryManifest::untimed_audio_past_the_mix_is_kept()
{
    QFETCH(double, seconds_a);
    QFETCH(double, seconds_b);
    QFETCH(bool, lost_a);
    QFETCH(bool, kept_a);
    QFETCH(bool, kept_b);
    RecoveryManifest m = sample(1);
    m.tracks[0].lost = lost_a;
    write_spool(m.tracks[0].spool_path, qint64(seconds_a * 48000) * 2);
    write_spool(m.tracks[1].spool_path, qint64(seconds_b * 44100) * 2);
    const std::vector<MixTrack> tracks = m.mix_tracks();
    QCOMPARE(tracks.size(), std::size_t(2));
    QCOMPARE(tracks[0].unplaced_frames > 0, kept_a);
    QCOMPARE(tracks[1].unplaced_frames > 0, kept_b);
}

void TestRecoveryManifest::delete_removes_spool_files_then_manifest()
{
    const RecoveryManifest m = sample(pid_of_an_ended_process(m_elsewhere->path()));
    QVERIFY(write_recovery_manifest(m, nullptr));
    write_spool(m.tracks[0].spool_path, 64);
    write_spool(m.tracks[1].spool_path, 64);
    // The name has a spool file's form but the manifest doesn't list it. Deletion must go by the
    // manifest's list and not by a name pattern.
    write_spool(m_tmp->filePath(QStringLiteral("rec_dev_9_1.pcm")), 64); // someone else's

    QString error;
    QVERIFY2(delete_recording(m, &error), qPrintable(error));
    QCOMPARE(QDir(m_tmp->path()).entryList(QDir::Files), QStringList { "rec_dev_9_1.pcm" });
}

// The writer stays within what the reader takes: a device with a description of a megabyte
// must not make the recovery refuse its own manifest.
void TestRecoveryManifest::huge_device_name_still_gives_a_readable_manifest()
{
    RecoveryManifest m = sample(1);
    // 1100 * 1024 is 1126400 characters, more than a mebibyte for this name alone.
    m.tracks[0].name = QString(1100 * 1024, QLatin1Char('x'));
    QString error;
    QVERIFY2(write_recovery_manifest(m, &error), qPrintable(error));
    const auto back = read_recovery_manifest(m.manifest_path, &error);
    QVERIFY2(back, qPrintable(error));
    QVERIFY(back->tracks[0].name.startsWith(QStringLiteral("xxxx")));
    // The writer shortens the name and keeps its beginning. The name is only for display, while
    // the spool path beside it must come back unchanged.
    QVERIFY(back->tracks[0].name.size() < 1024);
    QCOMPARE(back->tracks[0].spool_path, m.tracks[0].spool_path);
    QCOMPARE(back->tracks[1].name, m.tracks[1].name);
}

// A spool file's name that is a second name (a hard link) of another file of the user's is
// not a spool file: it is neither mixed into a "recording" nor deleted with one.
void TestRecoveryManifest::hard_linked_spool_file_is_refused()
{
#ifndef Q_OS_UNIX
    QSKIP("hard links in the shared temporary folder are a POSIX matter");
#else
    const RecoveryManifest m = sample(pid_of_an_ended_process(m_elsewhere->path()));
    QVERIFY(write_recovery_manifest(m, nullptr));
    write_spool(m.tracks[0].spool_path, 64);
    // The diary lies in the same folder because a hard link can't cross file systems.
    const QString diary = m_tmp->filePath(QStringLiteral("diary.txt"));
    write_spool(diary, 64);
    const QByteArray content = read_all(diary);
    // Gives the diary a second name, that of the second track's spool file. Nothing but the link
    // count sets it apart from an ordinary file of this user.
    QVERIFY(::link(QFile::encodeName(diary).constData(),
                QFile::encodeName(m.tracks[1].spool_path).constData())
        == 0);

    const auto found = find_abandoned_recordings(m_tmp->path(), 0);
    QCOMPARE(int(found.size()), 1);
    QVERIFY2(found[0].problem.contains(QDir::toNativeSeparators(m.tracks[1].spool_path)),
        qPrintable(found[0].problem));
    QString error;
    QVERIFY(!delete_recording(m, &error));
    QCOMPARE(read_all(diary), content);
    // The refused deletion leaves the second name in place too, not only the diary's content.
    QVERIFY(QFileInfo::exists(m.tracks[1].spool_path));
#endif
}

// The recorder's id was given to another process after a crash: the recording is offered all
// the same, since that process started at another time.
void TestRecoveryManifest::reused_process_id_does_not_hide_a_recording()
{
#ifndef Q_OS_LINUX
    QSKIP("reads the start time of a process from /proc");
#else
    // This process is surely alive, so its id alone would make both recordings look as if they
    // were in progress.
    const qint64 live = QCoreApplication::applicationPid();
    const QString started = process_start_time(live);
    QVERIFY(!started.isEmpty());
    RecoveryManifest reused = sample(live, 1000);
    // A start time one off from the real one stands for an earlier process that had the same id.
    // The boot id still matches, so only the start time can tell the two apart.
    reused.process_start = QString::number(started.toLongLong() + 1);
    RecoveryManifest running = sample(live, 2000);
    running.process_start = started;
    for (const RecoveryManifest* m : { &reused, &running }) {
        QVERIFY(write_recovery_manifest(*m, nullptr));
        for (const RecordedTrack& t : m->tracks)
            write_spool(t.spool_path, 64);
    }

    QVERIFY(!recording_process_alive(reused));
    QVERIFY(recording_process_alive(running));
    // With 0 as the own id there is no special treatment of this process, so the running recording
    // has to be hidden by the liveness check alone.
    const auto found = find_abandoned_recordings(m_tmp->path(), 0);
    QCOMPARE(int(found.size()), 1);
    QCOMPARE(found[0].path, reused.manifest_path);
    QVERIFY2(found[0].problem.isEmpty(), qPrintable(found[0].problem));
#endif
}

// Nobody can plant a folder at the name a recording will give its manifest: the name holds a
// random part, new at every call, and the program still finds what it wrote there.
void TestRecoveryManifest::manifest_names_cannot_be_foreseen()
{
    const QRegularExpression form(
        QStringLiteral("^rec_manifest_1700000000000_42_[0-9a-f]{12}\\.json$"));
    // Time and process id are the same in every call, so 20 different names can only come from the
    // random part, and a repeated name would make the set smaller.
    QSet<QString> names;
    for (int i = 0; i < 20; ++i) {
        const QString name = manifest_file_name(1700000000000, 42);
        QVERIFY2(form.match(name).hasMatch(), qPrintable(name));
        names.insert(name);
    }
    QCOMPARE(names.size(), 20);

    const RecoveryManifest m = sample(pid_of_an_ended_process(m_elsewhere->path()));
    QVERIFY(write_recovery_manifest(m, nullptr));
    for (const RecordedTrack& t : m.tracks)
        write_spool(t.spool_path, 64);
    // The search has to recognise the name by its form, as the random part can't be worked out
    // again from time and id.
    const auto found = find_abandoned_recordings(m_tmp->path(), 0);
    QCOMPARE(int(found.size()), 1);
    QCOMPARE(found[0].path, m.manifest_path);
}

// A short fuzzing run with the other tests: a valid manifest, mutated thousands of times by a
// seeded generator (bytes flipped, cut, repeated, numbers made huge), is either refused or read
// as a manifest that keeps every rule the reader promises. VANTOREL_FUZZ_ROUNDS runs longer.
void TestRecoveryManifest::reader_survives_mutated_manifests()
{
    const RecoveryManifest m = sample(1);
    QVERIFY(write_recovery_manifest(m, nullptr));
    QFile original(m.manifest_path);
    QVERIFY(original.open(QIODevice::ReadOnly));
    const QByteArray seed = original.readAll();
    original.close();
    // One file is overwritten in each round and read directly by path, so its name need not have
    // the form the search looks for.
    const QString target = m_tmp->filePath(QStringLiteral("rec_manifest_fuzz.json"));
    const QDir folder(m_tmp->path());

    // A value that isn't a number is read as 0. No round runs then, and the check at the end fails
    // instead of passing an empty run.
    const int rounds = qEnvironmentVariableIsSet("VANTOREL_FUZZ_ROUNDS")
        ? qEnvironmentVariableIntValue("VANTOREL_FUZZ_ROUNDS")
        : 1000;
    // The constant seed gives the same mutations in every run, so a failing round can be repeated.
    QRandomGenerator rng(20261215u);
    // Pieces of JSON put in at random places: numbers past the integer range, wrong types, a path
    // leading out of the folder, a null character, and valid values that may still leave a
    // readable manifest.
    const QList<QByteArray> tokens { "9999999999999999999", "-1", "1e308", "null", "[]", "{}",
        "\"../x.pcm\"", "\"rec_dev_1_1.pcm\"", "0", "\"\\u0000\"", "2", "384000" };
    int accepted = 0;
    for (int round = 0; round < rounds; ++round) {
        QByteArray data = seed;
        const int edits = 1 + int(rng.bounded(4));
        // Stops once the data is empty, because the position below is drawn from 0 to size - 1 and
        // needs at least one byte.
        for (int e = 0; e < edits && !data.isEmpty(); ++e) {
            const int at = int(rng.bounded(data.size()));
            switch (rng.bounded(5)) {
            case 0:
                data[at] = char(rng.bounded(256));
                break;
            case 1:
                // Always drops at least the last byte, and everything when the position is 0.
                data.truncate(at);
                break;
            case 2:
                // Repeats up to 63 bytes on the spot. mid() stops at the end of the data, so the
                // length needs no check.
                data.insert(at, data.mid(at, int(rng.bounded(64))));
                break;
            case 3:
                data.remove(at, int(rng.bounded(16)));
                break;
            default:
                data.insert(at, tokens[int(rng.bounded(tokens.size()))]);
                break;
            }
        }
        QFile out(target);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(data);
        out.close();

        QString error;
        const auto read = read_recovery_manifest(target, &error);
        if (!read) {
            // The text is new in each round, so a reason left from an earlier refusal can't
            // satisfy this check.
            QVERIFY(!error.isEmpty());
            continue;
        }
        ++accepted;
        // From here on, an accepted mutant has to keep the same limits that the table of broken
        // manifests tests one by one.
        QVERIFY(read->channels == 1 || read->channels == 2);
        QVERIFY(read->sample_rate >= 8000 && read->sample_rate <= 384000);
        QVERIFY(read->pid > 0);
        QVERIFY(!read->tracks.empty());
        for (const RecordedTrack& t : read->tracks) {
            QVERIFY(t.rate >= 8000 && t.rate <= 384000);
            // Never a file outside the manifest's own folder.
            QCOMPARE(QFileInfo(t.spool_path).dir(), folder);
            QVERIFY(QFileInfo(t.spool_path).fileName().startsWith(QStringLiteral("rec_dev_")));
        }
    }
    // The run means something only when some mutants are still manifests.
    QVERIFY2(accepted > 0, "no mutated manifest was accepted");
}

// Runs with a QCoreApplication only, so the tests need no display.
QTEST_GUILESS_MAIN(TestRecoveryManifest)
#include "tst_recovery_manifest.moc"
