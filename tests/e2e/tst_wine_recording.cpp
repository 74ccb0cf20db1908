// The Windows program on a Windows runtime: recorded through PortAudio's WASAPI from the private
// PulseAudio server that scripts/windows.sh starts before it (Wine's sound driver is a client of
// that server, so its sources are WASAPI capture devices here), on the Windows platform plugin,
// with the home, temporary and save folders all under a path of Chinese characters and spaces.

#include "core/app_constants.h"
#include "engine/audio_recorder_thread.h"
#include "engine/portaudio_backend.h"
#include "tests/support/scoped_seams.h"
#include "tests/support/window_test_case.h"
#include "ui/main_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <cmath>
#include <memory>
#include <optional>

namespace {

// The sine source of the test server, as Wine names its capture endpoint.
const QString SINE_SOURCE = QStringLiteral("Vantorel_Sine");

double rms_of_s16le(const QByteArray& pcm, int from, int channels)
{
    const int frames = (pcm.size() - from) / (2 * channels);
    if (frames <= 0)
        return 0.0;
    double sum = 0.0;
    for (int i = 0; i < frames; ++i) {
        const qint16 v = qFromLittleEndian<qint16>(pcm.constData() + from + i * 2 * channels);
        sum += double(v) * v;
    }
    return std::sqrt(sum / frames) / 32768.0;
}

} // namespace

class TestWineRecording : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void window_shows_on_the_windows_platform();
    void records_the_server_source_through_wasapi();

private:
    QTemporaryDir m_root;
    QString m_save;
    std::unique_ptr<PortAudioBackend> m_backend;
    std::optional<ScopedAudioBackend> m_backend_guard;
    std::optional<ScopedHomeDir> m_home_guard;
    std::optional<ScopedTempDir> m_temp_guard;
    int m_sine = -1;
};

void TestWineRecording::initTestCase()
{
    QVERIFY(m_root.isValid());
    // A user named in Chinese, with a space, and folders named the same way.
    const QString home = m_root.filePath(QStringLiteral("用户 张三"));
    const QString temp = QDir(home).filePath(QStringLiteral("临时 文件"));
    m_save = QDir(home).filePath(QStringLiteral("我的 录音"));
    QVERIFY(QDir().mkpath(temp));
    QVERIFY(QDir().mkpath(m_save));
    m_home_guard.emplace(home);
    m_temp_guard.emplace(temp);

    m_backend = std::make_unique<PortAudioBackend>();
    QVERIFY2(m_backend->initialised(), qPrintable(m_backend->init_error()));
    m_backend_guard.emplace(m_backend.get());
    QStringList listed;
    const int count = audio_backend().device_count(nullptr);
    for (int i = 0; i < count; ++i) {
        const auto info = audio_backend().device_info(i);
        if (!info || info->maxInputChannels <= 0)
            continue;
        const QString api = audio_backend().host_api_name(info->hostApi).value_or(QString());
        listed << QStringLiteral("%1 (%2)").arg(info->name, api);
        if (m_sine < 0 && info->name.contains(SINE_SOURCE) && api.contains(QLatin1String("WASAPI")))
            m_sine = i;
    }
    QVERIFY2(m_sine >= 0,
        qPrintable(QStringLiteral("no WASAPI input named %1 among: %2 (is the test sound server "
                                  "running, and PULSE_SERVER set?)")
                       .arg(SINE_SOURCE, listed.join(QStringLiteral(", ")))));
}

void TestWineRecording::cleanupTestCase()
{
    m_backend_guard.reset();
    m_backend.reset();
    m_temp_guard.reset();
    m_home_guard.reset();
}

void TestWineRecording::window_shows_on_the_windows_platform()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("windows"));
    MainWindow window;
    QVERIFY(wait_for_device_list(window));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.windowTitle(), QStringLiteral("%1 v%2").arg(APP_NAME, APP_VERSION));
    QVERIFY(window.device_checks.contains(m_sine));
}

void TestWineRecording::records_the_server_source_through_wasapi()
{
    MainWindow window;
    QVERIFY(wait_for_device_list(window));
    window.settings.save_path = m_save;
    window.show();
    window.combo_format->setCurrentIndex(1); // WAV
    QVERIFY(window.device_checks.contains(m_sine));
    window.device_checks[m_sine]->setChecked(true);
    QVERIFY(wait_for_listening(window));

    QElapsedTimer clock;
    clock.start();
    window.btn_record->click();
    // The recording starts inside the click's handling, once the sources are checked.
    const double start_slack = clock.nsecsElapsed() / 1e9;
    QVERIFY2(window.is_recording, qPrintable(window.status_label->text()));
    QTest::qWait(3000); // recording time
    const double recorded = clock.nsecsElapsed() / 1e9;
    window.btn_stop->click();
    QVERIFY(!window.is_recording);
    QTRY_VERIFY_WITH_TIMEOUT(!window.is_saving(), 60000);

    const QStringList files = QDir(m_save).entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    QVERIFY2(files.first().startsWith(QStringLiteral("录音_"))
            && files.first().endsWith(QStringLiteral(".wav")),
        qPrintable(files.first()));
    QVERIFY2(window.status_label->text().startsWith(QStringLiteral("✓ 已保存: ") + files.first()),
        qPrintable(window.status_label->text()));
    QFile saved(QDir(m_save).filePath(files.first()));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    QVERIFY(bytes.size() > 44);
    QCOMPARE(bytes.left(4), QByteArray("RIFF"));
    const int channels = qFromLittleEndian<quint16>(bytes.constData() + 22);
    const int rate = int(qFromLittleEndian<quint32>(bytes.constData() + 24));
    QCOMPARE(rate, window.recorder_thread->get_actual_sample_rate());
    const double seconds = (bytes.size() - 44) / (2.0 * channels * rate);
    const QString what = QStringLiteral("%1 s recorded, %2 s in %3 (%4 Hz, %5 channels)")
                             .arg(recorded, 0, 'f', 3)
                             .arg(seconds, 0, 'f', 3)
                             .arg(files.first())
                             .arg(rate)
                             .arg(channels);
    qInfo("%s", qPrintable(what));
    QVERIFY2(seconds <= recorded + 0.05, qPrintable(what));
    QVERIFY2(seconds >= recorded - start_slack - 0.05, qPrintable(what));
    // The sine is in it, past the first 0.2 s where the stream settles.
    const double rms = rms_of_s16le(bytes, 44 + int(0.2 * rate) * 2 * channels, channels);
    QVERIFY2(rms > 0.01, qPrintable(QStringLiteral("RMS %1").arg(rms)));
    // No spool file is left in the temporary folder once the file is whole.
    QStringList left;
    QDirIterator it(QDir(m_root.path()).filePath(QStringLiteral("用户 张三/临时 文件")),
        QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        left << it.next();
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QStringLiteral(", "))));
}

QTEST_MAIN(TestWineRecording)
#include "tst_wine_recording.moc"
