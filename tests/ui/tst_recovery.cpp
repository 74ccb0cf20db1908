#include "core/program_locations.h"
#include "engine/recovery_manifest.h"
#include "output/wav_writer.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/modal_helper.h"
#include "tests/support/processes.h"
#include "tests/support/scoped_seams.h"
#include "ui/main_window.h"

#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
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

private:
    // A manifest with two tracks: 5 s at 48000 Hz and 6 s at 44100 Hz.
    RecoveryManifest plant(qint64 pid, bool first_lost = false);
    QStringList temp_files() const;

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

RecoveryManifest TestRecovery::plant(qint64 pid, bool first_lost)
{
    RecoveryManifest m;
    m.manifest_path = m_temp->filePath(manifest_file_name(1772658307250, pid));
    m.program_version = QStringLiteral("1.0");
    m.start_time = QDateTime(QDate(2026, 3, 4), QTime(21, 5, 7, 250));
    m.format = QStringLiteral("wav");
    m.channels = 1;
    m.sample_rate = 48000;
    m.pid = pid;
    m.boot_id = current_boot_id();
    m.tracks.push_back({ 0, QStringLiteral("Mic"),
        m_temp->filePath(QStringLiteral("rec_dev_0_1.pcm")), 48000, 100, first_lost });
    m.tracks.push_back({ 2, QStringLiteral("Loop"),
        m_temp->filePath(QStringLiteral("rec_dev_2_1.pcm")), 44100, 100 });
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

void TestRecovery::abandoned_recording_offered_data()
{
    QTest::addColumn<QString>("answer"); // a button text, or "close"
    QTest::addColumn<bool>("kept");
    QTest::addColumn<bool>("own_pid");    // else a process that has ended
    QTest::addColumn<bool>("first_lost"); // the 5 s device went away while recording
    QTest::addColumn<QString>("duration");
    QTest::newRow("discard") << "丢弃" << false << false << false << "00:00:05";
    QTest::newRow("closed") << "close" << true << false << false << "00:00:05";
    // Nothing may go before the recording was saved.
    QTest::newRow("recover") << "恢复" << true << false << false << "00:00:05";
    // At start-up this process has recorded nothing: the manifest is an earlier process's.
    QTest::newRow("left by an earlier process with this id")
        << "丢弃" << false << true << false << "00:00:05";
    // A lost device does not shorten the recording.
    QTest::newRow("device lost while recording") << "close" << true << false << true << "00:00:06";
}

void TestRecovery::abandoned_recording_offered()
{
    QFETCH(QString, answer);
    QFETCH(bool, kept);
    QFETCH(bool, own_pid);
    QFETCH(bool, first_lost);
    QFETCH(QString, duration);
    const qint64 pid = own_pid ? QCoreApplication::applicationPid() : pid_of_an_ended_process();
    QVERIFY(pid > 0);
    plant(pid, first_lost);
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
    // "恢复" may go on to a box of its own; whatever it says is answered.
    modal.click_next(QStringLiteral("确定"));
    m_window->_offer_recovery();

    QVERIFY(!modal.seen().isEmpty());
    const ModalHelper::Seen& box = modal.seen().first();
    QVERIFY(box.answered);
    QCOMPARE(box.title, QStringLiteral("恢复录音"));
    QCOMPARE(box.text,
        QStringLiteral("发现上次未保存的录音 (2026-03-04 21:05:07, %1)，是否恢复？").arg(duration));
    visible.sort();
    QCOMPARE(visible, (QStringList { QStringLiteral("丢弃"), QStringLiteral("恢复") }));
    QCOMPARE(temp_files(), kept ? before : QStringList());
    if (answer != QStringLiteral("恢复"))
        QCOMPARE(modal.pending(), 1);
}

// Another window that is recording right now owns its manifest.
void TestRecovery::running_recording_not_offered()
{
    m_running = std::make_unique<QProcess>();
    m_running->start(QStringLiteral("sleep"), { QStringLiteral("30") });
    QVERIFY(m_running->waitForStarted(5000));
    plant(m_running->processId());
    const QStringList before = temp_files();
    ModalHelper modal;
    modal.click_next(QStringLiteral("确定"));
    m_window->_offer_recovery();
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
    const RecoveryManifest m = plant(pid_of_an_ended_process());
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
    const RecoveryManifest m = plant(pid_of_an_ended_process());
    QVERIFY(QFile::remove(m.tracks[1].spool_path));
    const QString victim = QDir(m_home.path()).filePath(QStringLiteral("victim"));
    const QString marker = m.manifest_path + QStringLiteral(".reported");
    QVERIFY(QFile::link(victim, marker));

    ModalHelper modal;
    modal.click_next(QStringLiteral("确定"));
    m_window->_offer_recovery();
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
    plant(pid_of_an_ended_process(), first_lost);

    ModalHelper modal;
    modal.click_next(QStringLiteral("恢复"));
    modal.click_next(QStringLiteral("确定"));
    m_window->_offer_recovery();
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

QTEST_MAIN(TestRecovery)
#include "tst_recovery.moc"
