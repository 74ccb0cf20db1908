// A recording whose program is killed (SIGKILL, as a crash or a power cut would end it) is found
// at the next start and saved. The recording runs in a child process: this test program started
// again with --record-child, which builds the window on the virtual devices of a private
// PulseAudio server, ticks both devices and presses record. The parent kills it after about 5 s,
// then starts a window of its own in the same environment and answers "恢复".

#include "core/program_locations.h"
#include "engine/portaudio_backend.h"
#include "engine/recovery_manifest.h"
#include "tests/support/modal_helper.h"
#include "tests/support/private_temp.h"
#include "tests/support/scoped_seams.h"
#include "tests/support/virtual_audio.h"
#include "tests/support/window_test_case.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <memory>

namespace {

const char CHILD_FLAG[] = "--record-child";
const char READY_LINE[] = "recording";
constexpr int RECORD_MS = 5000;

// The child: records from both virtual devices until it is killed. The parent set HOME, TMPDIR
// and the sound server's address in the environment it inherits.
int record_child(int argc, char** argv)
{
    QApplication app(argc, argv);
    PortAudioBackend portaudio;
    if (!portaudio.initialised()) {
        std::fprintf(stderr, "%s\n", qPrintable(portaudio.init_error()));
        return 2;
    }
    const ScopedAudioBackend installed(&portaudio);
    MainWindow window;
    wait_for_device_list(window);
    window.settings.save_path = QString::fromLocal8Bit(argv[2]);
    window.combo_format->setCurrentIndex(1); // WAV
    window.combo_ch->setCurrentIndex(0);
    window.show();
    for (const QString& name :
        { VirtualAudio::loopback_pcm_name(), VirtualAudio::microphone_pcm_name() }) {
        const int dev = VirtualAudio::find_device(name);
        if (dev < 0 || !window.device_checks.contains(dev)) {
            std::fprintf(stderr, "no device %s\n", qPrintable(name));
            return 3;
        }
        window.device_checks[dev]->setChecked(true);
    }
    window.btn_record->click();
    if (!window.is_recording)
        return 4;
    std::printf("%s\n", READY_LINE);
    std::fflush(stdout);
    return app.exec();
}

} // namespace

class TestE2eRecovery : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void killed_recording_is_recovered_at_the_next_start();

private:
    VirtualAudio m_audio;
    std::unique_ptr<PortAudioBackend> m_backend;
};

void TestE2eRecovery::initTestCase()
{
    VANTOREL_START_VIRTUAL_AUDIO(m_audio);
    QVERIFY2(m_audio.play_tone(1000), qPrintable(m_audio.error()));
}

void TestE2eRecovery::cleanupTestCase()
{
    m_backend.reset();
    m_audio.stop();
}

void TestE2eRecovery::killed_recording_is_recovered_at_the_next_start()
{
    QTemporaryDir temp;
    QTemporaryDir save;
    QVERIFY(temp.isValid() && save.isValid());

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), temp.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(
        QCoreApplication::applicationFilePath(), { QString::fromLatin1(CHILD_FLAG), save.path() });
    QVERIFY2(child.waitForStarted(10000), qPrintable(child.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(child.canReadLine() || child.state() == QProcess::NotRunning, 20000);
    QCOMPARE(child.readLine().trimmed(), QByteArray(READY_LINE));
    const qint64 child_pid = child.processId();
    QElapsedTimer recorded;
    recorded.start();
    // Recording time, not a wait for another thread.
    QTest::qWait(RECORD_MS);
    child.kill(); // SIGKILL
    QVERIFY(child.waitForFinished(10000));
    const double seconds = recorded.elapsed() / 1000.0;

    const QStringList manifests = QDir(spool_folder_in(temp.path()))
                                      .entryList({ MANIFEST_PREFIX + QStringLiteral("*.json") });
    QCOMPARE(manifests.size(), 1);
    QString error;
    const auto manifest = read_recovery_manifest(
        QDir(spool_folder_in(temp.path())).filePath(manifests.first()), &error);
    QVERIFY2(manifest, qPrintable(error));
    QCOMPARE(manifest->pid, child_pid);
    QCOMPARE(int(manifest->tracks.size()), 2);
    // Everything but the last step of the worker reached the disk before the kill.
    const double spooled = manifest->duration_seconds();
    qInfo("recorded for %.2f s, %.2f s in the spool files", seconds, spooled);
    QVERIFY2(
        spooled > seconds - 1.0 && spooled <= seconds + 0.5, qPrintable(QString::number(spooled)));

    // The next start, in the same environment.
    m_backend = std::make_unique<PortAudioBackend>();
    QVERIFY2(m_backend->initialised(), qPrintable(m_backend->init_error()));
    const ScopedAudioBackend backend_guard(m_backend.get());
    const ScopedTempDir temp_guard(temp.path());
    MainWindow window;
    QVERIFY(wait_for_device_list(window));
    window.settings.save_path = save.path();
    window.show();
    ModalHelper modal;
    modal.click_next(QStringLiteral("恢复"));
    // Answers any box that follows rather than hang on it; none is expected.
    modal.click_next(QStringLiteral("确定"));
    window._offer_recovery();
    // The temporary folder is read off the GUI thread; the box follows the scan.
    QTRY_VERIFY_WITH_TIMEOUT(!modal.seen().isEmpty(), 15000);
    QCOMPARE(modal.seen().first().title, QStringLiteral("恢复录音"));
    QTRY_COMPARE_WITH_TIMEOUT(QDir(save.path()).entryList(QDir::Files).size(), 1, 30000);
    QCOMPARE(modal.seen().size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(
        window.status_label->text().startsWith(QStringLiteral("✓ 已保存")), 30000);

    const QString saved = save.filePath(QDir(save.path()).entryList(QDir::Files).first());
    QVERIFY2(saved.endsWith(QStringLiteral(".wav")), qPrintable(saved));
    const qint64 data_bytes = QFileInfo(saved).size() - 44;
    const double saved_seconds
        = double(data_bytes) / (2.0 * manifest->channels * manifest->sample_rate);
    qInfo("saved %.2f s", saved_seconds);
    QVERIFY(std::abs(saved_seconds - spooled) < 0.1);
    QCOMPARE(QDir(spool_folder_in(temp.path()))
                 .entryList({ QStringLiteral("rec_dev_*.pcm") }, QDir::Files),
        QStringList());
    QCOMPARE(QDir(spool_folder_in(temp.path()))
                 .entryList({ MANIFEST_PREFIX + QStringLiteral("*") }, QDir::Files),
        QStringList());
}

int main(int argc, char** argv)
{
    if (argc >= 3 && qstrcmp(argv[1], CHILD_FLAG) == 0)
        return record_child(argc, argv);
    QApplication app(argc, argv);
    TestE2eRecovery test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_e2e_recovery.moc"
