#include "core/program_locations.h"
#include "engine/recovery_manifest.h"
#include "output/wav_writer.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/modal_helper.h"
#include "tests/support/processes.h"
#include "tests/support/scoped_seams.h"
#include "tests/support/short_timing.h"
#include "ui/main_window.h"
#include "ui/recovery_dialog.h"

#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

class TestRecovery : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void abandoned_recording_offered_data();
    void abandoned_recording_offered();
    void running_recording_not_offered();
    void unusable_recording_reported_once_and_left_alone_data();
    void unusable_recording_reported_once_and_left_alone();
    void report_marker_follows_no_link();
    void recovered_mix_as_long_as_a_stop_makes_it_data();
    void recovered_mix_as_long_as_a_stop_makes_it();
    void short_timing_files_lose_no_audio_data();
    void short_timing_files_lose_no_audio();
    void several_recordings_offered_in_one_dialog_data();
    void several_recordings_offered_in_one_dialog();
    void many_unusable_recordings_in_one_bounded_box();
    void discard_failures_in_one_bounded_box_data();
    void discard_failures_in_one_bounded_box();

private:
    // A manifest with two tracks: 5 s at 48000 Hz and 6 s at 44100 Hz. The nth starts n seconds
    // after the first and has spool files of its own. With separate_tracks each source is saved
    // to a file of its own too.
    RecoveryManifest plant(
        qint64 pid, bool first_lost = false, int nth = 0, bool separate_tracks = false);
    QStringList temp_files() const;
    // Lets the events run until the scan has ended and what it found was answered.
    bool wait_for_scan() const;

    std::unique_ptr<QTemporaryDir> m_temp;
    QTemporaryDir m_home;
    std::unique_ptr<FakeAudioBackend> m_backend;
    std::optional<ScopedTempDir> m_temp_guard;
    std::optional<ScopedHomeDir> m_home_guard;
    std::unique_ptr<ScopedAudioBackend> m_scoped;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<QProcess> m_running;
};

void TestRecovery::init()
{
    m_temp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_temp->isValid() && m_home.isValid());
    m_temp_guard.emplace(m_temp->path());
    m_home_guard.emplace(m_home.path());
    m_backend = std::make_unique<FakeAudioBackend>();
    m_scoped = std::make_unique<ScopedAudioBackend>(m_backend.get());
    m_window = std::make_unique<MainWindow>();
    m_window->show();
}

void TestRecovery::cleanup()
{
    if (m_running) {
        m_running->kill();
        m_running->waitForFinished(5000);
        m_running.reset();
    }
    m_window.reset();
    m_scoped.reset();
    m_backend.reset();
    m_temp_guard.reset();
    m_home_guard.reset();
    m_temp.reset();
}

RecoveryManifest TestRecovery::plant(qint64 pid, bool first_lost, int nth, bool separate_tracks)
{
    RecoveryManifest m;
    m.separate_tracks = separate_tracks;
    m.manifest_path = m_temp->filePath(manifest_file_name(1772658307250 + nth * 1000, pid));
    m.program_version = QStringLiteral("1.0");
    m.start_time = QDateTime(QDate(2026, 3, 4), QTime(21, 5, 7, 250)).addSecs(nth);
    m.format = QStringLiteral("wav");
    m.channels = 1;
    m.sample_rate = 48000;
    m.pid = pid;
    m.boot_id = current_boot_id();
    m.tracks.push_back({ 0, QStringLiteral("Mic"),
        m_temp->filePath(QStringLiteral("rec_dev_0_%1.pcm").arg(nth + 1)), 48000, 100,
        first_lost });
    m.tracks.push_back({ 2, QStringLiteral("Loop"),
        m_temp->filePath(QStringLiteral("rec_dev_2_%1.pcm").arg(nth + 1)), 44100, 100 });
    const qint64 bytes[] = { 5 * 48000 * 2, 6 * 44100 * 2 + 1 };
    for (int i = 0; i < 2; ++i) {
        QFile f(m.tracks[size_t(i)].spool_path);
        if (f.open(QIODevice::WriteOnly))
            f.write(QByteArray(int(bytes[i]), '\x02'));
    }
    write_recovery_manifest(m, nullptr);
    return m;
}

QStringList TestRecovery::temp_files() const
{
    return QDir(m_temp->path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

bool TestRecovery::wait_for_scan() const
{
    return QTest::qWaitFor([this] { return !m_window->is_scanning_recoveries(); }, 15000);
}

void TestRecovery::abandoned_recording_offered_data()
{
    QTest::addColumn<QString>("answer"); // a button text, or "close"
    QTest::addColumn<bool>("kept");
    QTest::addColumn<bool>("own_pid");    // else a process that has ended
    QTest::addColumn<bool>("first_lost"); // the 5 s device went away while recording
    QTest::addColumn<QString>("duration");
    QTest::addColumn<bool>("separate_tracks"); // the recording saves each source apart too
    QTest::newRow("discard") << "丢弃" << false << false << false << "00:00:05" << false;
    // Asked once more, "否" keeps it for the next start.
    QTest::newRow("discard, then not sure")
        << "丢弃" << true << false << false << "00:00:05" << false;
    QTest::newRow("closed") << "close" << true << false << false << "00:00:05" << false;
    // Nothing may go before the recording was saved; the save runs on once the box is closed,
    // and its proof removes them.
    QTest::newRow("recover") << "恢复" << false << false << false << "00:00:05" << false;
    // The manifest says so: the recovery makes every source's file beside the mix.
    QTest::newRow("recover with separate tracks")
        << "恢复" << false << false << false << "00:00:05" << true;
    // At start-up this process has recorded nothing: the manifest is an earlier process's.
    QTest::newRow("left by an earlier process with this id")
        << "丢弃" << false << true << false << "00:00:05" << false;
    // A lost device does not shorten the recording.
    QTest::newRow("device lost while recording")
        << "close" << true << false << true << "00:00:06" << false;
}

void TestRecovery::abandoned_recording_offered()
{
    QFETCH(QString, answer);
    QFETCH(bool, kept);
    QFETCH(bool, own_pid);
    QFETCH(bool, first_lost);
    QFETCH(QString, duration);
    QFETCH(bool, separate_tracks);
    const qint64 pid
        = own_pid ? QCoreApplication::applicationPid() : pid_of_an_ended_process(m_home.path());
    QVERIFY(pid > 0);
    plant(pid, first_lost, 0, separate_tracks);
    const QStringList saved_before = QDir(m_window->settings.save_path).entryList(QDir::Files);
    const QStringList before = temp_files();
    QCOMPARE(before.size(), 3);

    ModalHelper modal;
    QStringList visible;
    modal.handle_next([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box)
            return false;
        for (QAbstractButton* b : box->buttons()) {
            if (!b->isHidden())
                visible.append(b->text());
        }
        if (answer == QLatin1String("close"))
            return box->close() || true;
        return ModalHelper::click_button(box, answer);
    });
    // "丢弃" is asked once more; "恢复" may go on to a box of its own: whatever it says is
    // answered.
    QString sure;
    modal.handle_next([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box && answer == QStringLiteral("丢弃")) {
            sure = box->text();
            return ModalHelper::click_button(
                box, kept ? QStringLiteral("否") : QStringLiteral("是"));
        }
        return ModalHelper::click_button(w, QStringLiteral("确定"));
    });
    m_window->_offer_recovery();

    QTRY_VERIFY_WITH_TIMEOUT(!modal.seen().isEmpty(), 15000);
    // A discard runs after the box, off the GUI thread too.
    QVERIFY(wait_for_scan());
    const ModalHelper::Seen& box = modal.seen().first();
    QVERIFY(box.answered);
    QCOMPARE(box.title, QStringLiteral("恢复录音"));
    QCOMPARE(box.text,
        QStringLiteral("发现上次未保存的录音 (2026-03-04 21:05:07, %1)，是否恢复？").arg(duration));
    visible.sort();
    QCOMPARE(visible, (QStringList { QStringLiteral("丢弃"), QStringLiteral("恢复") }));
    if (answer == QStringLiteral("丢弃"))
        QCOMPARE(sure, QStringLiteral("确定要永久删除这段录音吗？"));
    if (answer == QStringLiteral("恢复")) {
        QTRY_VERIFY_WITH_TIMEOUT(!m_window->is_saving(), 15000);
        // What this recovery saved: the save folder is the home's, which earlier rows share.
        QStringList saved;
        for (const QString& name : QDir(m_window->settings.save_path).entryList(QDir::Files)) {
            if (!saved_before.contains(name))
                saved << name;
        }
        saved.sort();
        // Named by its own start, not by the moment it was recovered; a name an earlier row took
        // moves on to the first free "_2", "_3", ...
        QString expected_stem = QStringLiteral("录音_20260304_210507");
        for (int n = 2; saved_before.contains(expected_stem + QStringLiteral(".wav")); ++n)
            expected_stem = QStringLiteral("录音_20260304_210507_%1").arg(n);
        const QString stem = QFileInfo(saved.value(0)).completeBaseName();
        QCOMPARE(stem, expected_stem);
        if (separate_tracks) {
            // The mix, then each source after its place and name, all as long as the mix.
            QCOMPARE(saved,
                (QStringList { stem + QStringLiteral(".wav"), stem + QStringLiteral("_1_Mic.wav"),
                    stem + QStringLiteral("_2_Loop.wav") }));
            for (const QString& name : saved)
                QCOMPARE(QFileInfo(QDir(m_window->settings.save_path).filePath(name)).size(),
                    qint64(44 + 5 * 48000 * 2));
            QVERIFY2(m_window->status_label->text().contains(QStringLiteral("(+2 个单独音轨)")),
                qPrintable(m_window->status_label->text()));
        } else {
            QCOMPARE(saved.size(), 1);
        }
    }
    QCOMPARE(temp_files(), kept ? before : QStringList());
    if (answer == QStringLiteral("close"))
        QCOMPARE(modal.pending(), 1);
}

// Another window that is recording right now owns its manifest.
void TestRecovery::running_recording_not_offered()
{
    m_running = start_running_process(m_home.path());
    QVERIFY(m_running);
    RecoveryManifest m = plant(m_running->processId());
    // Its recording began after the program started, as every recording does: where process ids
    // are told apart by their start (Windows), an older recording would name another process.
    m.start_time = QDateTime::currentDateTime();
    QVERIFY(write_recovery_manifest(m, nullptr));
    const QStringList before = temp_files();
    ModalHelper modal;
    modal.click_next(QStringLiteral("确定"));
    m_window->_offer_recovery();
    QVERIFY(wait_for_scan());
    QCOMPARE(modal.pending(), 1);
    QVERIFY(modal.seen().isEmpty());
    QCOMPARE(temp_files(), before);
}

void TestRecovery::unusable_recording_reported_once_and_left_alone_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("manifest cut short") << "truncated";
    QTest::newRow("spool file missing") << "missing";
}

void TestRecovery::unusable_recording_reported_once_and_left_alone()
{
    QFETCH(QString, fault);
    const RecoveryManifest m = plant(pid_of_an_ended_process(m_home.path()));
    QString named;
    if (fault == QLatin1String("truncated")) {
        QFile f(m.manifest_path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.resize(f.size() / 2));
        named = QDir::toNativeSeparators(m.manifest_path);
    } else {
        QVERIFY(QFile::remove(m.tracks[1].spool_path));
        named = QDir::toNativeSeparators(m.tracks[1].spool_path);
    }
    QMap<QString, QByteArray> contents;
    for (const QString& name : temp_files()) {
        QFile f(m_temp->filePath(name));
        QVERIFY(f.open(QIODevice::ReadOnly));
        contents.insert(name, f.readAll());
    }

    for (int start = 0; start < 2; ++start) {
        ModalHelper modal;
        modal.click_next(QStringLiteral("确定"));
        m_window->_offer_recovery();
        QVERIFY(wait_for_scan());
        if (start == 0) {
            QCOMPARE(modal.seen().size(), 1);
            QCOMPARE(modal.seen().first().title, QStringLiteral("恢复录音"));
            QCOMPARE(modal.seen().first().icon, int(QMessageBox::Warning));
            QVERIFY2(
                modal.seen().first().text.contains(named), qPrintable(modal.seen().first().text));
        } else {
            QCOMPARE(modal.pending(), 1);
        }
    }
    for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
        QFile f(m_temp->filePath(it.key()));
        QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(it.key()));
        QCOMPARE(f.readAll(), it.value());
    }
}

// The marker of a reported recording lies in the shared folder: a link planted at its name
// must not make the window create the file it points to.
void TestRecovery::report_marker_follows_no_link()
{
#if defined(Q_OS_UNIX)
    const RecoveryManifest m = plant(pid_of_an_ended_process(m_home.path()));
    QVERIFY(QFile::remove(m.tracks[1].spool_path));
    const QString victim = QDir(m_home.path()).filePath(QStringLiteral("victim"));
    const QString marker = m.manifest_path + QStringLiteral(".reported");
    QVERIFY(QFile::link(victim, marker));

    ModalHelper modal;
    modal.click_next(QStringLiteral("确定"));
    m_window->_offer_recovery();
    QVERIFY(wait_for_scan());
    QCOMPARE(modal.seen().size(), 1);
    QVERIFY(!QFileInfo::exists(victim));
    QVERIFY(QFileInfo(marker).isSymLink());
#else
    QSKIP("The temporary folder is the user's own here");
#endif
}

void TestRecovery::recovered_mix_as_long_as_a_stop_makes_it_data()
{
    QTest::addColumn<bool>("first_lost");
    QTest::addColumn<qint64>("samples"); // at 48000 Hz
    QTest::newRow("both to the end: the shorter decides") << false << qint64(5 * 48000);
    // The 6 s track at 44100 Hz goes on alone after the lost device's 5 s.
    QTest::newRow("first device lost: the other decides") << true << qint64(6 * 48000);
}

// A recording cut off by a crash after a device was lost is saved as long as a stop would
// have saved it, not cut at the lost device's end.
void TestRecovery::recovered_mix_as_long_as_a_stop_makes_it()
{
    QFETCH(bool, first_lost);
    QFETCH(qint64, samples);
    QTemporaryDir save_folder;
    QVERIFY(save_folder.isValid());
    m_window->settings.save_path = save_folder.path();
    plant(pid_of_an_ended_process(m_home.path()), first_lost);

    ModalHelper modal;
    modal.click_next(QStringLiteral("恢复"));
    modal.click_next(QStringLiteral("确定"));
    m_window->_offer_recovery();
    QVERIFY(wait_for_scan());
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->is_saving(), 15000);

    const QFileInfoList saved = QDir(save_folder.path()).entryInfoList(QDir::Files);
    QCOMPARE(saved.size(), 1);
    QCOMPARE(saved.first().suffix(), QStringLiteral("wav"));
    const auto data_bytes = static_cast<std::uint64_t>(samples * 2);
    QCOMPARE(
        saved.first().size(), qint64(wav_header(data_bytes, 48000, 1).size() + qint64(data_bytes)));
    // Proven saved: the spool files and the manifest are gone.
    QTRY_COMPARE(temp_files(), QStringList());
}

void TestRecovery::short_timing_files_lose_no_audio_data()
{
    using short_timing::Damage;
    QTest::addColumn<Damage>("damage");
    QTest::addColumn<double>("stop_s"); // where the manifest says it was stopped; 0: a crash
    QTest::addColumn<QString>("duration");
    QTest::addColumn<bool>("both"); // the first device's timing file is damaged alike
    QTest::newRow("timing file describes half") << Damage::short_file << 0.0 << "00:00:59" << false;
    QTest::newRow("timing file ends in a part of a record")
        << Damage::cut_record << 0.0 << "00:00:59" << false;
    QTest::newRow("timing file gone") << Damage::missing << 0.0 << "00:00:59" << false;
    QTest::newRow("timing file empty") << Damage::empty << 0.0 << "00:00:59" << false;
    QTest::newRow("timing file says no block reached the spool file")
        << Damage::unwritten << 0.0 << "00:00:59" << false;
    QTest::newRow("timing file holds no record")
        << Damage::header_only << 0.0 << "00:00:59" << false;
    QTest::newRow("timing file is something else")
        << Damage::not_a_timing << 0.0 << "00:00:59" << false;
    // One record the recording's files cannot hold has the whole file refused: not an hour, not
    // days of silence, and no sample lost.
    QTest::newRow("one record an hour later") << Damage::hour_later << 0.0 << "00:00:59" << false;
    QTest::newRow("one record days of frames on")
        << Damage::far_frame << 0.0 << "00:00:59" << false;
    QTest::newRow("one record at the ends of every range")
        << Damage::extremes << 0.0 << "00:00:59" << false;
    QTest::newRow("a record of zeros with records after it")
        << Damage::zeros_inside << 0.0 << "00:00:59" << false;
    // A timing file that reached the disk further than its spool file keeps the times of what
    // the spool file holds.
    QTest::newRow("one record past the spool file")
        << Damage::beyond_spool << 0.0 << "00:00:59" << false;
    QTest::newRow("records of zeros at the end") << Damage::zero_tail << 0.0 << "00:00:59" << false;
    QTest::newRow("spool file lost its last blocks")
        << Damage::lost_spool_tail << 0.0 << "00:00:59" << false;
    QTest::newRow("both files with a record an hour later")
        << Damage::hour_later << 0.0 << "00:00:59" << true;
    QTest::newRow("stopped, one record an hour after the stop")
        << Damage::hour_later << 20.0 << "00:00:20" << false;
    // No device is left to time the others by: each is placed from the start, as long as its
    // own audio, rather than all cut to the shortest.
    QTest::newRow("both timing files gone") << Damage::missing << 0.0 << "00:00:59" << true;
    // Its spool file holds far more than the recording's own end lets into the file: the file
    // is saved as long as the recording, and the spool files stay for the rest.
    QTest::newRow("spool file past the recording's end")
        << Damage::short_file << 20.0 << "00:00:20" << false;
}

// A crashed recording whose timing file lost its end, or all of itself: the box offers the whole
// length, the file holds every spooled sample, the status line says the device's samples went in
// their recorded order, and the spool files go only once the file holds all of them.
void TestRecovery::short_timing_files_lose_no_audio()
{
    using short_timing::Damage;
    QFETCH(Damage, damage);
    QFETCH(double, stop_s);
    QFETCH(QString, duration);
    QFETCH(bool, both);
    QTemporaryDir save_folder;
    QVERIFY(save_folder.isValid());
    m_window->settings.save_path = save_folder.path();
    RecoveryManifest m;
    QVERIFY(short_timing::make_recording(m_temp->path(), damage, &m, both));
    if (stop_s > 0.0)
        m.timeline.end_ns = block_script::ns_at(stop_s);
    m.manifest_path = m_temp->filePath(
        manifest_file_name(1772658307250, pid_of_an_ended_process(m_home.path())));
    m.program_version = QStringLiteral("1.0");
    m.start_time = QDateTime(QDate(2026, 3, 4), QTime(21, 5, 7, 250));
    m.pid = pid_of_an_ended_process(m_home.path());
    m.boot_id = current_boot_id();
    QVERIFY(write_recovery_manifest(m, nullptr));
    const qint64 spooled = QFileInfo(m.tracks[1].spool_path).size() / 2;

    ModalHelper modal;
    QString offered;
    modal.handle_next([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box)
            return false;
        offered = box->text();
        return ModalHelper::click_button(box, QStringLiteral("恢复"));
    });
    modal.click_next(QStringLiteral("确定"));
    m_window->_offer_recovery();
    QVERIFY(wait_for_scan());
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->is_saving(), 30000);
    QVERIFY2(offered.contains(QStringLiteral(", %1)").arg(duration)), qPrintable(offered));

    const QFileInfoList saved = QDir(save_folder.path()).entryInfoList(QDir::Files);
    QCOMPARE(saved.size(), 1);
    const qint64 frames = (saved.first().size() - 44) / 2;
    const QString status = m_window->status_label->text();
    if (stop_s > 0.0) {
        // In the seconds of the device the file is timed by, 20 ppm off the steady clock's.
        QVERIFY2(std::abs(frames - qint64(stop_s * block_script::RATE)) < 100,
            qPrintable(QString::number(frames)));
        QVERIFY2(status.contains(QStringLiteral("⚠ 部分录音未能写入文件，录音临时文件已保留: ")
                     + QDir::toNativeSeparators(m.tracks[1].spool_path)),
            qPrintable(status));
        QVERIFY(QFileInfo::exists(m.tracks[1].spool_path));
        QVERIFY(QFileInfo::exists(m.manifest_path));
    } else {
        QVERIFY2(frames >= spooled, qPrintable(QString::number(frames)));
        QVERIFY(QFileInfo(m.tracks[1].spool_path).size() == 0
            || !QFileInfo::exists(m.tracks[1].spool_path));
        QCOMPARE(temp_files(), QStringList());
    }
    // A stopped recording's blocks long past its end are cut by the end, never looked into: its
    // devices keep their times.
    if (stop_s > 0.0 && damage == Damage::hour_later) {
        QVERIFY2(!status.contains(QStringLiteral("⚠ 设备")), qPrintable(status));
        return;
    }
    const QString said = short_timing::refused(damage)
        ? QStringLiteral("的时间信息无效，已按录音顺序保存")
        : QStringLiteral("的计时记录不完整，已按录音顺序保存");
    QVERIFY2(status.contains(QStringLiteral("⚠ 设备 Loop ") + said), qPrintable(status));
    QCOMPARE(status.contains(QStringLiteral("⚠ 设备 Mic ") + said), both);
}

void TestRecovery::several_recordings_offered_in_one_dialog_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("answer"); // a button text, or "close"
    for (const int count : { 2, 50 }) {
        for (const char* answer :
            { "恢复所选", "恢复所选, the second unticked", "全部丢弃", "以后再说", "close" }) {
            QTest::addRow("%d, %s", count, answer) << count << QString::fromUtf8(answer);
        }
    }
}

// However many recordings are found, one dialog offers them all, and stays on the screen.
void TestRecovery::several_recordings_offered_in_one_dialog()
{
    QFETCH(int, count);
    QFETCH(QString, answer);
    QTemporaryDir save_folder;
    QVERIFY(save_folder.isValid());
    m_window->settings.save_path = save_folder.path();
    const qint64 pid = pid_of_an_ended_process(m_home.path());
    QVERIFY(pid > 0);
    for (int i = 0; i < count; ++i)
        plant(pid, false, i);
    const QStringList before = temp_files();
    QCOMPARE(before.size(), 3 * count);

    ModalHelper modal;
    QStringList lines;
    bool on_screen = false;
    modal.handle_next([&](QWidget* w) {
        auto* list = w->findChild<QListWidget*>(QStringLiteral("list_recordings"));
        if (!list)
            return false;
        for (int i = 0; i < list->count(); ++i) {
            lines.append(list->item(i)->text());
            if (list->item(i)->checkState() != Qt::Checked)
                return false; // each is ticked at first
        }
        if (answer.contains(QStringLiteral("unticked")))
            list->item(1)->setCheckState(Qt::Unchecked);
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        on_screen = w->frameGeometry().height() <= screen.height()
            && w->frameGeometry().width() <= screen.width();
        if (answer == QLatin1String("close"))
            return w->close() || true;
        return ModalHelper::click_button(w, answer.section(QLatin1Char(','), 0, 0));
    });
    // Whatever box might follow is answered rather than hung on; none is expected.
    modal.click_next(QStringLiteral("确定"));
    m_window->_offer_recovery();
    QTRY_VERIFY_WITH_TIMEOUT(!modal.seen().isEmpty(), 15000);
    QVERIFY(wait_for_scan());

    const ModalHelper::Seen& dialog = modal.seen().first();
    QVERIFY(dialog.answered);
    QCOMPARE(dialog.class_name, QStringLiteral("RecoveryDialog"));
    QCOMPARE(dialog.title, QStringLiteral("恢复录音"));
    QVERIFY(on_screen);
    QCOMPARE(lines.size(), count);
    for (int i = 0; i < count; ++i) {
        const QString start = QDateTime(QDate(2026, 3, 4), QTime(21, 5, 7))
                                  .addSecs(i)
                                  .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        QCOMPARE(lines[i], QStringLiteral("%1  00:00:05  Mic、Loop").arg(start));
    }

    if (answer == QStringLiteral("恢复所选")) {
        QTRY_COMPARE_WITH_TIMEOUT(
            QDir(save_folder.path()).entryList(QDir::Files).size(), count, 60000);
        // Each one proven saved: its spool files and manifest are gone.
        QTRY_COMPARE_WITH_TIMEOUT(temp_files(), QStringList(), 15000);
    } else if (answer.startsWith(QStringLiteral("恢复所选"))) {
        // The one left unticked waits for the next start, whole; the others are saved, each
        // under its own start.
        QTRY_COMPARE_WITH_TIMEOUT(
            QDir(save_folder.path()).entryList(QDir::Files).size(), count - 1, 60000);
        QVERIFY(!QDir(save_folder.path())
                     .entryList(QDir::Files)
                     .contains(QStringLiteral("录音_20260304_210508.wav")));
        QTRY_COMPARE_WITH_TIMEOUT(temp_files().size(), 3, 15000);
        for (const QString& name : temp_files())
            QVERIFY2(
                name.contains(QStringLiteral("_2.pcm")) || name.endsWith(QStringLiteral(".json")),
                qPrintable(name));
    } else if (answer == QStringLiteral("全部丢弃")) {
        QCOMPARE(temp_files(), QStringList());
        QCOMPARE(QDir(save_folder.path()).entryList(QDir::Files), QStringList());
    } else {
        QVERIFY(!m_window->is_saving());
        QCOMPARE(temp_files(), before);
        QCOMPARE(QDir(save_folder.path()).entryList(QDir::Files), QStringList());
    }
    QCOMPARE(modal.pending(), 1);
}

// A thousand broken manifests make one warning that names a few and counts them all, and the
// window keeps handling events while they are read.
void TestRecovery::many_unusable_recordings_in_one_bounded_box()
{
    constexpr int COUNT = 1000;
    const qint64 pid = pid_of_an_ended_process(m_home.path());
    QVERIFY(pid > 0);
    for (int i = 0; i < COUNT; ++i) {
        QFile f(m_temp->filePath(manifest_file_name(1772658307250 + i, pid)));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.write("{\"version\": ") > 0);
    }

    int ticks_while_scanning = 0;
    QTimer ticker;
    ticker.setInterval(0);
    connect(&ticker, &QTimer::timeout, this, [&] {
        if (m_window->is_scanning_recoveries())
            ++ticks_while_scanning;
    });
    ticker.start();

    ModalHelper modal;
    modal.click_next(QStringLiteral("确定"));
    m_window->_offer_recovery();
    // Nothing of the folder is read before the call returns.
    QVERIFY(modal.seen().isEmpty());
    QVERIFY(m_window->is_scanning_recoveries());
    QTRY_VERIFY_WITH_TIMEOUT(!modal.seen().isEmpty(), 15000);
    QVERIFY(wait_for_scan());
    ticker.stop();
    QVERIFY(ticks_while_scanning > 0);

    QCOMPARE(modal.seen().size(), 1);
    const ModalHelper::Seen& box = modal.seen().first();
    QCOMPARE(box.title, QStringLiteral("恢复录音"));
    QCOMPARE(box.icon, int(QMessageBox::Warning));
    const QStringList lines = box.text.split(QLatin1Char('\n'));
    QCOMPARE(lines.first(), QStringLiteral("以下未保存的录音无法恢复，相关文件已保留："));
    QVERIFY2(lines.size() <= 7, qPrintable(box.text));
    QCOMPARE(lines.last(), QStringLiteral("等 %1 个").arg(COUNT));

    // All of them were counted, so all are marked: the next start says nothing of them.
    QCOMPARE(QDir(m_temp->path()).entryList({ QStringLiteral("*.reported") }, QDir::Files).size(),
        COUNT);
    ModalHelper next;
    next.click_next(QStringLiteral("确定"));
    m_window->_offer_recovery();
    QVERIFY(wait_for_scan());
    QVERIFY(next.seen().isEmpty());
    QCOMPARE(next.pending(), 1);
}

void TestRecovery::discard_failures_in_one_bounded_box_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("lines"); // of the box's text
    QTest::addColumn<QString>("last");
    QTest::newRow("two: both named") << 2 << 2 << QString();
    QTest::newRow("eight: five named, all counted") << 8 << 6 << QStringLiteral("等 8 个");
}

// A link planted beside each manifest keeps every recording whole; one box says so.
void TestRecovery::discard_failures_in_one_bounded_box()
{
#if defined(Q_OS_UNIX)
    QFETCH(int, count);
    QFETCH(int, lines);
    QFETCH(QString, last);
    const qint64 pid = pid_of_an_ended_process(m_home.path());
    QVERIFY(pid > 0);
    const QString victim = QDir(m_home.path()).filePath(QStringLiteral("victim"));
    for (int i = 0; i < count; ++i) {
        const RecoveryManifest m = plant(pid, false, i);
        QVERIFY(QFile::link(victim, m.manifest_path + QStringLiteral(".reported")));
    }
    const QStringList before = temp_files();

    ModalHelper modal;
    modal.click_next(QStringLiteral("全部丢弃"));
    modal.click_next(QStringLiteral("确定"));
    m_window->_offer_recovery();
    QTRY_COMPARE_WITH_TIMEOUT(modal.seen().size(), 2, 15000);
    QVERIFY(wait_for_scan());

    const ModalHelper::Seen& box = modal.seen().last();
    QCOMPARE(box.title, QStringLiteral("恢复录音"));
    QCOMPARE(box.icon, int(QMessageBox::Warning));
    const QStringList text = box.text.split(QLatin1Char('\n'));
    QCOMPARE(text.size(), lines);
    QVERIFY2(text.first().startsWith(QStringLiteral("无法删除: ")), qPrintable(box.text));
    if (!last.isEmpty())
        QCOMPARE(text.last(), last);
    QCOMPARE(temp_files(), before);
#else
    QSKIP("The temporary folder is the user's own here");
#endif
}

QTEST_MAIN(TestRecovery)
#include "tst_recovery.moc"
