#include "core/program_locations.h"
#include "engine/audio_recorder_thread.h"
#include "engine/capture_checks.h"
#include "session/capture_faults.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/fake_clock.h"
#include "tests/support/modal_helper.h"
#include "tests/support/private_temp.h"
#include "tests/support/scoped_seams.h"
#include "tests/support/small_disk.h"
#include "tests/support/window_test_case.h"
#include "ui/main_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>
#include <thread>
#ifdef Q_OS_LINUX
#include <sys/mount.h>
#endif

namespace {

const QString ORANGE = QStringLiteral("color: #dd6b20; font-size: 13px;");

CaptureReport report_with(std::vector<DroppedAudio> drops, QStringList lost = {},
    QStringList unresponsive = {}, QString cut = {})
{
    CaptureReport r;
    r.dropped = std::move(drops);
    r.lost_devices = std::move(lost);
    r.unresponsive_devices = std::move(unresponsive);
    r.cut_short = !cut.isEmpty();
    r.write_failed = r.cut_short;
    r.cut_short_reason = cut;
    return r;
}

} // namespace

Q_DECLARE_METATYPE(CaptureReport)

class TestCaptureFaults : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void after_save_notices_data();
    void after_save_notices();
    void start_refused_data();
    void start_refused();
    void lost_device_warns_and_losing_all_stops_and_saves();
    void failed_spooling_stops_and_saves();
    void overflowing_ring_warns_while_recording_and_after();
    void deleted_spool_files_warn_and_the_recording_is_saved();
    void unwritable_manifest_warns_while_recording();
    void a_new_default_output_warns_while_recording();
    void untimed_device_is_named_while_recording();
    void unopened_device_is_named_and_the_others_record_data();
    void unopened_device_is_named_and_the_others_record();

private:
    void start_recording(const QList<int>& devices);
    // The stop button, past the half second after the start in which a stop counts as the
    // second click of a double click.
    void stop_recording()
    {
        m_clock.advance_ms(600);
        m_window->btn_stop->click();
    }
    QStringList saved_files() const { return QDir(m_save->path()).entryList(QDir::Files); }

    FakeClock m_clock;
    std::optional<ScopedClock> m_clock_guard;

    std::unique_ptr<QTemporaryDir> m_temp;
    std::unique_ptr<QTemporaryDir> m_save;
    QTemporaryDir m_home;
    std::unique_ptr<FakeAudioBackend> m_backend;
    std::optional<ScopedHomeDir> m_home_guard;
    std::optional<ScopedTempDir> m_temp_guard;
    std::unique_ptr<ScopedAudioBackend> m_scoped;
    std::unique_ptr<MainWindow> m_window;
    int m_mic_a = -1;
    int m_mic_b = -1;
};

void TestCaptureFaults::init()
{
    m_temp = std::make_unique<QTemporaryDir>();
    m_save = std::make_unique<QTemporaryDir>();
    QVERIFY(m_temp->isValid() && m_save->isValid() && m_home.isValid());
    m_home_guard.emplace(m_home.path());
    m_temp_guard.emplace(m_temp->path());
    m_clock_guard.emplace(&m_clock);
    m_backend = std::make_unique<FakeAudioBackend>();
    const int mme = m_backend->add_host_api(QStringLiteral("MME"));
    m_mic_a = m_backend->add_device(QStringLiteral("Desk mic"), mme, 1, 0, 44100.0);
    m_mic_b = m_backend->add_device(QStringLiteral("USB headset"), mme, 1, 0, 44100.0);
    m_backend->device(m_mic_a).supported = { { 1, 44100 } };
    m_backend->device(m_mic_b).supported = { { 1, 44100 } };
    m_scoped = std::make_unique<ScopedAudioBackend>(m_backend.get());
    m_window = std::make_unique<MainWindow>();
    m_window->settings.save_path = m_save->path();
    m_window->combo_format->setCurrentIndex(1); // WAV: written directly, no FFmpeg needed
    m_window->combo_ch->setCurrentIndex(0);     // mono, so sizes count samples
    m_window->show();
}

void TestCaptureFaults::cleanup()
{
    m_window.reset();
    m_scoped.reset();
    m_backend.reset();
    m_temp_guard.reset();
    m_home_guard.reset();
    m_clock_guard.reset();
    m_save.reset();
    m_temp.reset();
}

void TestCaptureFaults::start_recording(const QList<int>& devices)
{
    for (int d : devices) {
        QVERIFY(m_window->device_checks.contains(d));
        m_window->device_checks[d]->setChecked(true);
    }
    QVERIFY(record_and_wait_for_streams(*m_window, *m_backend, devices.size()));
}

void TestCaptureFaults::after_save_notices_data()
{
    QTest::addColumn<CaptureReport>("report");
    QTest::addColumn<QString>("drops");
    QTest::addColumn<QString>("all");

    QTest::newRow("clean") << report_with({}) << ""
                           << "";
    QTest::newRow("one device dropped") << report_with({ { QStringLiteral("Desk mic"), 3, 0.064 } })
                                        << "⚠ 部分音频丢失: 设备 Desk mic 丢失约 0.06 秒音频"
                                        << "⚠ 部分音频丢失: 设备 Desk mic 丢失约 0.06 秒音频";
    const QString two = QStringLiteral("⚠ 部分音频丢失: 设备 A 丢失约 0.02 秒音频\n"
                                       "⚠ 部分音频丢失: 设备 立体声混音 丢失约 5333.33 秒音频");
    QTest::newRow("two devices dropped") << report_with(
        { { QStringLiteral("A"), 1, 0.021 }, { QStringLiteral("立体声混音"), 250000, 5333.333 } })
                                         << two << two;
    QTest::newRow("every fault at once")
        << report_with({ { QStringLiteral("A"), 2, 3.6 } }, { QStringLiteral("USB headset") },
               { QStringLiteral("Loopback") }, QStringLiteral("磁盘空间不足 /tmp/x.pcm"))
        << "⚠ 部分音频丢失: 设备 A 丢失约 3.60 秒音频"
        << "⚠ 录音被截断: 磁盘空间不足 /tmp/x.pcm\n"
           "⚠ 设备 USB headset 在录音中断开，只保存了断开前的音频\n"
           "⚠ 设备 Loopback 未响应停止请求，已保存此前录到的音频\n"
           "⚠ 部分音频丢失: 设备 A 丢失约 3.60 秒音频";
}

void TestCaptureFaults::after_save_notices()
{
    QFETCH(CaptureReport, report);
    QFETCH(QString, drops);
    QFETCH(QString, all);
    QCOMPARE(dropped_blocks_notice(report), drops);
    QCOMPARE(capture_report_notice(report), all);
}

void TestCaptureFaults::start_refused_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("why");
    QTest::newRow("temporary folder missing") << "temp missing"
                                              << "不存在";
    // Qt reads a TMPDIR that does not exist as no folder at all; the box names the user's.
    QTest::newRow("TMPDIR names a missing folder") << "tmpdir missing"
                                                   << "不存在，无法存放录音临时文件";
    QTest::newRow("temporary folder nearly full") << "temp small"
                                                  << "临时文件夹";
    QTest::newRow("save folder nearly full") << "save small"
                                             << "保存文件夹";
    QTest::newRow("save folder not made yet, on a full disk") << "save small unmade"
                                                              << "保存文件夹";
}

// Refused before any worker exists: the usual "录音错误" box names the folder, nothing records
// and nothing is written anywhere.
void TestCaptureFaults::start_refused()
{
    QFETCH(QString, fault);
    QFETCH(QString, why);

    std::unique_ptr<SmallDisk> disk;
    QString named = m_temp->path();
    const QByteArray tmpdir_before = qgetenv("TMPDIR");
    const bool had_tmpdir = qEnvironmentVariableIsSet("TMPDIR");
    const auto restore_tmpdir = qScopeGuard([&] {
        if (had_tmpdir)
            qputenv("TMPDIR", tmpdir_before);
        else
            qunsetenv("TMPDIR");
    });
    if (fault == QLatin1String("temp missing")) {
        named = m_temp->filePath(QStringLiteral("gone"));
        m_temp_guard.emplace(named);
    } else if (fault == QLatin1String("tmpdir missing")) {
#ifdef Q_OS_WIN
        QSKIP("Windows gives the folder of TMP and TEMP as it is named");
#endif
        named = m_temp->filePath(QStringLiteral("no-such-tmp"));
        m_temp_guard.reset();
        qputenv("TMPDIR", QFile::encodeName(named));
    } else {
        const QString mnt
            = fault.startsWith(QLatin1String("temp")) ? m_temp->path() : m_save->path();
        disk = std::make_unique<SmallDisk>(mnt, "1m");
        if (!disk->ok())
            QSKIP("cannot mount a tmpfs here (needs root)");
        named = mnt;
        if (fault.endsWith(QLatin1String("unmade")))
            m_window->settings.save_path = mnt + QStringLiteral("/a/b");
    }

    ModalHelper modal;
    modal.click_next(QStringLiteral("确定"));
    m_window->device_checks[m_mic_a]->setChecked(true);
    // The ticked source is listened to; a refused start opens nothing more.
    QVERIFY(wait_for_listening(*m_window));
    const std::size_t listening = m_backend->streams().size();
    m_window->btn_record->click();
    QTRY_COMPARE(modal.seen().size(), 1);

    const ModalHelper::Seen& box = modal.seen().first();
    QCOMPARE(box.title, QStringLiteral("错误"));
    QCOMPARE(box.icon, int(QMessageBox::Critical));
    QVERIFY2(box.text.startsWith(QStringLiteral("录音错误: ")), qPrintable(box.text));
    QVERIFY2(box.text.contains(why), qPrintable(box.text));
    QVERIFY2(box.text.contains(QDir::toNativeSeparators(named)), qPrintable(box.text));
    QVERIFY(!m_window->is_recording);
    QVERIFY(m_window->recorder_thread == nullptr);
    QCOMPARE(m_backend->streams().size(), listening);
    QVERIFY(m_window->btn_record->isEnabled());
    if (disk)
        QCOMPARE(QDir(named).entryList(QDir::Files), QStringList());
}

// One device going away is a warning naming it while the other records on; the last one going
// away stops the recording, and what came before is saved.
void TestCaptureFaults::lost_device_warns_and_losing_all_stops_and_saves()
{
    start_recording({ m_mic_a, m_mic_b });
    auto* a = m_backend->stream_for_device(m_mic_a);
    auto* b = m_backend->stream_for_device(m_mic_b);
    m_backend->deliver_constant(a, 0.25f, 20);
    m_backend->deliver_constant(b, 0.25f, 20);

    m_backend->fail_stream(b);
    QTRY_VERIFY(m_window->status_label->text().contains(QStringLiteral("USB headset")));
    QVERIFY(m_window->status_label->text().startsWith(QStringLiteral("⚠")));
    QCOMPARE(m_window->status_label->styleSheet(), ORANGE);
    QVERIFY(m_window->is_recording);
    QVERIFY(m_window->_session->capture_notice().isEmpty());
    // A pause does not make the window forget it.
    m_window->btn_pause->click();
    QCOMPARE(m_window->status_label->text(), QStringLiteral("⏸ 已暂停"));
    m_window->btn_pause->click();
    QVERIFY2(m_window->status_label->text().contains(QStringLiteral("USB headset")),
        qPrintable(m_window->status_label->text()));
    QCOMPARE(m_window->status_label->styleSheet(), ORANGE);
    // The other device records on, and what it records after the loss is kept.
    m_backend->deliver_constant(a, 0.25f, 10);

    ModalHelper modal;
    modal.click_next(QStringLiteral("确定"));
    m_backend->fail_stream(a);
    QTRY_VERIFY(!m_window->is_recording);
    QTRY_VERIFY(!m_window->is_saving());
    QCOMPARE(saved_files().size(), 1);
    const QFileInfo wav(QDir(m_save->path()).filePath(saved_files().first()));
    // 30 blocks of 1024 mono 16-bit samples, behind a 44-byte header: the lost device's 20 and
    // silence after them under the other's 30.
    QCOMPARE(wav.size(), qint64(44 + 30 * 1024 * 2));

    // After the save: a box says why the recording stopped and where it is, and the status
    // line names the device lost on the way, under the saved file.
    QCOMPARE(modal.seen().size(), 1);
    const ModalHelper::Seen& box = modal.seen().first();
    QCOMPARE(box.title, QStringLiteral("录音已自动停止"));
    QVERIFY2(
        box.text.contains(QDir::toNativeSeparators(wav.absoluteFilePath())), qPrintable(box.text));
    QCOMPARE(box.text_format, int(Qt::PlainText));
    const QString status = m_window->status_label->text();
    QVERIFY2(status.startsWith(QStringLiteral("✓ 已保存: ") + wav.fileName()), qPrintable(status));
    QVERIFY2(status.contains(QStringLiteral("USB headset")), qPrintable(status));
    QCOMPARE(m_window->status_label->styleSheet(), ORANGE);
}

// The disk falls so far behind that a ring overflows: the line says so at once, while the
// recording goes on, and after the save it says how much was lost, in seconds.
void TestCaptureFaults::overflowing_ring_warns_while_recording_and_after()
{
    start_recording({ m_mic_a });
    auto* a = m_backend->stream_for_device(m_mic_a);
    // The worker stands still in its step, as behind a stalled disk, while 60 s arrive: more
    // than the ring takes (20 s, rounded up to a power of two).
    m_backend->hold_activity_checks();
    QTRY_COMPARE_WITH_TIMEOUT(m_backend->activity_checks_waiting(), 1, 10000);
    m_backend->deliver_constant(a, 0.05f, 60 * 44100 / 1024);
    m_backend->release_activity_checks();
    QTRY_VERIFY_WITH_TIMEOUT(
        m_window->status_label->text().contains(QStringLiteral("⚠ 磁盘写入过慢，部分音频丢失")),
        10000);
    QCOMPARE(m_window->status_label->styleSheet(), ORANGE);
    QVERIFY(m_window->is_recording);

    stop_recording();
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->is_saving(), 15000);
    QCOMPARE(saved_files().size(), 1);
    const QString status = m_window->status_label->text();
    QVERIFY2(status.startsWith(QStringLiteral("✓ 已保存: ")), qPrintable(status));
    QVERIFY2(status.contains(QStringLiteral("⚠ 部分音频丢失: 设备 Desk mic 丢失约 ")),
        qPrintable(status));
    QVERIFY2(status.contains(QStringLiteral(" 秒音频")), qPrintable(status));
    QCOMPARE(m_window->status_label->styleSheet(), ORANGE);
}

// A cleaner empties the temporary folder mid-recording: the line says so at once, and the stop
// still saves the whole recording instead of finding "nothing recorded".
void TestCaptureFaults::deleted_spool_files_warn_and_the_recording_is_saved()
{
#ifdef Q_OS_WIN
    QSKIP("Windows refuses to delete a spool file that the recording holds open");
#endif
    start_recording({ m_mic_a });
    auto* a = m_backend->stream_for_device(m_mic_a);
    m_backend->deliver_constant(a, 0.05f, 10);
    // The spool file, its timing file and the manifest.
    const QDir spools(spool_folder_in(m_temp->path()));
    QTRY_COMPARE(spools.entryList({ QStringLiteral("rec_*") }, QDir::Files).size(), 3);
    QTRY_COMPARE(
        QFileInfo(spools.filePath(spools.entryList({ QStringLiteral("rec_dev_*.pcm") }).first()))
            .size(),
        qint64(10 * 1024 * 2));
    for (const QString& name : spools.entryList(QDir::Files))
        QVERIFY(QFile::remove(spools.filePath(name)));

    QTRY_VERIFY_WITH_TIMEOUT(m_window->status_label->text().contains(
                                 QStringLiteral("⚠ 录音临时文件被删除，正在尝试保留录音")),
        10000);
    QCOMPARE(m_window->status_label->styleSheet(), ORANGE);
    m_backend->deliver_constant(a, 0.05f, 5);
    stop_recording();
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->is_saving(), 15000);

    QCOMPARE(saved_files().size(), 1);
    const QFileInfo wav(QDir(m_save->path()).filePath(saved_files().first()));
    QCOMPARE(wav.size(), qint64(44 + 15 * 1024 * 2));
    QVERIFY2(m_window->status_label->text().startsWith(QStringLiteral("✓ 已保存: ")),
        qPrintable(m_window->status_label->text()));
    // Proven and saved: nothing of the recording is left behind.
    QCOMPARE(spools.entryList({ QStringLiteral("rec_*") }, QDir::Files), QStringList());
}

// No recovery manifest could be written (every name refused): the recording goes on, and the
// user learns that a crash would lose it.
void TestCaptureFaults::unwritable_manifest_warns_while_recording()
{
    start_recording({ m_mic_a });
    QVERIFY(m_window->recorder_thread);
    // As the worker says it, from its own thread.
    std::thread([worker = m_window->recorder_thread] { emit worker->manifest_failed(); }).join();
    QTRY_VERIFY(m_window->status_label->text().contains(
        QStringLiteral("⚠ 无法写入恢复信息，程序异常退出时此次录音无法恢复")));
    QCOMPARE(m_window->status_label->styleSheet(), ORANGE);
    QVERIFY(m_window->is_recording);
    // A pause does not make the window forget it.
    m_window->btn_pause->click();
    m_window->btn_pause->click();
    QVERIFY(m_window->status_label->text().contains(QStringLiteral("⚠ 无法写入恢复信息")));
}

// The default output changed while the computer's sound was recorded: the line says the
// capture stays with the device it opened, naming it once however often it is told.
void TestCaptureFaults::a_new_default_output_warns_while_recording()
{
    start_recording({ m_mic_a });
    QVERIFY(m_window->recorder_thread);
    std::thread([worker = m_window->recorder_thread] {
        emit worker->default_output_changed({ QStringLiteral("Speakers") });
        emit worker->default_output_changed({ QStringLiteral("Speakers") });
    }).join();
    const QString line = QStringLiteral("⚠ 默认播放设备已更改，系统声音仍从原设备录制: Speakers");
    QTRY_VERIFY(m_window->status_label->text().contains(line));
    QCOMPARE(m_window->status_label->text().count(QStringLiteral("Speakers")), 1);
    QCOMPARE(m_window->status_label->styleSheet(), ORANGE);
    QVERIFY(m_window->is_recording);
    m_window->btn_pause->click();
    m_window->btn_pause->click();
    QVERIFY(m_window->status_label->text().contains(line));
}

// A device whose timing file could not be made records on without block times: the window says
// what that costs, and keeps saying it through a pause.
void TestCaptureFaults::untimed_device_is_named_while_recording()
{
    start_recording({ m_mic_a });
    QVERIFY(m_window->recorder_thread);
    std::thread([worker = m_window->recorder_thread] {
        emit worker->timing_unavailable(QStringLiteral("USB headset"));
    }).join();
    const QString warning = QStringLiteral("⚠ 设备 USB headset 无法记录时间信息，对齐精度降低");
    QTRY_VERIFY(m_window->status_label->text().contains(warning));
    QCOMPARE(m_window->status_label->styleSheet(), ORANGE);
    m_window->btn_pause->click();
    m_window->btn_pause->click();
    QVERIFY(m_window->status_label->text().contains(warning));
}

void TestCaptureFaults::unopened_device_is_named_and_the_others_record_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("fails to open") << "open";
    QTest::newRow("opens but fails to start") << "start";
}

// One of two ticked devices cannot be opened: the recording starts with the other, the status
// line names the missing one at once, and the line after the save repeats it.
void TestCaptureFaults::unopened_device_is_named_and_the_others_record()
{
    QFETCH(QString, fault);
    if (fault == QLatin1String("open"))
        m_backend->device(m_mic_b).fail_open = true;
    else
        m_backend->device(m_mic_b).fail_start = true;
    for (int d : { m_mic_a, m_mic_b })
        m_window->device_checks[d]->setChecked(true);
    QVERIFY(record_and_wait_for_streams(*m_window, *m_backend, 1));
    const QString warning = QStringLiteral("⚠ 设备 USB headset 无法打开，未录制此设备");
    QTRY_VERIFY(m_window->status_label->text().contains(warning));
    QCOMPARE(m_window->status_label->styleSheet(), ORANGE);
    QVERIFY(m_window->is_recording);
    QCOMPARE(m_backend->started_stream_count(), 1);

    m_backend->deliver_constant(m_backend->stream_for_device(m_mic_a), 0.05f, 5);
    stop_recording();
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->is_saving(), 15000);
    QCOMPARE(saved_files().size(), 1);
    const QString status = m_window->status_label->text();
    QVERIFY2(status.startsWith(QStringLiteral("✓ 已保存: ")), qPrintable(status));
    QVERIFY2(status.contains(warning), qPrintable(status));
    const QFileInfo wav(QDir(m_save->path()).filePath(saved_files().first()));
    QCOMPARE(wav.size(), qint64(44 + 5 * 1024 * 2));
}

// A spool write that fails stops the recording as the stop button would, and the audio that
// reached the disk is saved; the reason is kept for the outcome.
void TestCaptureFaults::failed_spooling_stops_and_saves()
{
    start_recording({ m_mic_a });
    m_backend->deliver_constant(m_backend->stream_for_device(m_mic_a), 0.25f, 10);
    AudioRecorderThread* worker = m_window->recorder_thread;
    // What the worker sends when a write fails; the failure itself is tested on a real full disk
    // with the worker alone.
    const QString reason = QStringLiteral("磁盘空间不足，录音已自动停止：无法写入录音临时文件 x");
    ModalHelper modal;
    modal.click_next(QStringLiteral("确定"));
    QMetaObject::invokeMethod(
        worker, [worker, reason] { emit worker->capture_failed(reason); }, Qt::QueuedConnection);
    QTRY_VERIFY(!m_window->is_recording);
    QTRY_VERIFY(!m_window->is_saving());
    QCOMPARE(saved_files().size(), 1);
    const QFileInfo wav(QDir(m_save->path()).filePath(saved_files().first()));
    QCOMPARE(wav.size(), qint64(44 + 10 * 1024 * 2));
    // The reason comes after the save, with the place of the file.
    QCOMPARE(modal.seen().size(), 1);
    QCOMPARE(modal.seen().first().text,
        reason + QStringLiteral("\n录音已保存到: ")
            + QDir::toNativeSeparators(wav.absoluteFilePath()));
}

QTEST_MAIN(TestCaptureFaults)
#include "tst_capture_faults.moc"
