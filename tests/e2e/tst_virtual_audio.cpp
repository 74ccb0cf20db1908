// The virtual sound devices that the end-to-end tests record from: PortAudio must list both under
// their names, with input channels, and the engine must classify them as the computer's sound and
// as a microphone. A fixture that cannot start says why, and tells a missing program (a skip
// outside CI) from a fault.

#include "engine/audio_backend.h"
#include "engine/device_rules.h"
#include "engine/portaudio_backend.h"
#include "tests/support/scoped_seams.h"
#include "tests/support/virtual_audio.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <cerrno>
#include <csignal>
#include <optional>

class TestVirtualAudio : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void devices_are_listed_data();
    void devices_are_listed();
    void stop_ends_the_server_and_restores_the_environment();
    void a_failed_start_says_why_data();
    void a_failed_start_says_why();

private:
    VirtualAudio m_audio;
    QByteArray m_home_before;
    QByteArray m_pulse_server_before;
    std::unique_ptr<PortAudioBackend> m_backend;
    std::optional<ScopedAudioBackend> m_backend_guard;
};

void TestVirtualAudio::initTestCase()
{
    m_home_before = qgetenv("HOME");
    m_pulse_server_before = qgetenv("PULSE_SERVER");
    VANTOREL_START_VIRTUAL_AUDIO(m_audio);
    QVERIFY(m_audio.running());
    QCOMPARE(qgetenv("HOME"), QFile::encodeName(m_audio.home_path()));
    QCOMPARE(qgetenv("PULSE_SERVER"), m_audio.server_address().toUtf8());

    // PortAudio only after the environment points at the private server.
    m_backend = std::make_unique<PortAudioBackend>();
    QVERIFY2(m_backend->initialised(), qPrintable(m_backend->init_error()));
    m_backend_guard.emplace(m_backend.get());
}

void TestVirtualAudio::cleanupTestCase()
{
    m_backend_guard.reset();
    m_backend.reset();
    m_audio.stop();
}

void TestVirtualAudio::devices_are_listed_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("loopback");

    QTest::newRow("computer sound") << VirtualAudio::loopback_pcm_name() << true;
    QTest::newRow("microphone") << VirtualAudio::microphone_pcm_name() << false;
    QTest::newRow("voice microphone") << VirtualAudio::voice_pcm_name() << false;
}

void TestVirtualAudio::devices_are_listed()
{
    QFETCH(QString, name);
    QFETCH(bool, loopback);

    QString error;
    const int count = audio_backend().device_count(&error);
    QVERIFY2(count >= 0, qPrintable(error));

    QStringList names;
    int found = -1;
    for (int i = 0; i < count; ++i) {
        const auto info = audio_backend().device_info(i);
        if (!info)
            continue;
        names << info->name;
        if (info->name == name)
            found = i;
    }
    QVERIFY2(
        found >= 0, qPrintable(QStringLiteral("not among: ") + names.join(QStringLiteral(", "))));

    const auto info = audio_backend().device_info(found);
    QVERIFY(info->maxInputChannels > 0);
    QVERIFY(info->defaultSampleRate > 0);
    QCOMPARE(
        audio_backend().host_api_name(info->hostApi).value_or(QString()), QStringLiteral("ALSA"));
    QCOMPARE(is_loopback_device(found), loopback);
    // The private server takes any rate, so rate negotiation has something real to find.
    QVERIFY(audio_backend().is_input_format_supported(found, 1, 48000));
}

void TestVirtualAudio::stop_ends_the_server_and_restores_the_environment()
{
    // A fixture of its own: the shared one stays up for the listing above.
    VirtualAudio other;
    VANTOREL_START_VIRTUAL_AUDIO(other);
    const QString home = other.home_path();
    QVERIFY(QFile::exists(home + QStringLiteral("/.asoundrc")));
    QVERIFY(other.play_tone(1000));
    QVERIFY(other.stop_tones());
    const qint64 pid = other.server_pid();
    QVERIFY(pid > 0);

    other.stop();
    QVERIFY(!other.running());
    // Gone and reaped, not just signalled.
    QCOMPARE(::kill(static_cast<pid_t>(pid), 0), -1);
    QCOMPARE(errno, ESRCH);
    QVERIFY(!QFile::exists(home));
    QVERIFY(!other.play_tone(1000));
    // Back to the first fixture's environment, which this one had replaced.
    QCOMPARE(qgetenv("HOME"), QFile::encodeName(m_audio.home_path()));

    m_audio.stop();
    QCOMPARE(qgetenv("HOME"), m_home_before);
    QCOMPARE(qgetenv("PULSE_SERVER"), m_pulse_server_before);
}

void TestVirtualAudio::a_failed_start_says_why_data()
{
    QTest::addColumn<QByteArray>("fake_pulseaudio"); // empty: none on PATH at all
    QTest::addColumn<bool>("tool_missing");
    QTest::addColumn<QStringList>("said");

    QTest::newRow("not installed")
        << QByteArray() << true << QStringList { QStringLiteral("pulseaudio is not installed") };
    QTest::newRow("exits at once")
        << QByteArray("#!/bin/sh\necho 'no such module: module-null-sink' >&2\nexit 1\n") << false
        << QStringList { QStringLiteral("pulseaudio exited"),
               QStringLiteral("no such module: module-null-sink") };
}

void TestVirtualAudio::a_failed_start_says_why()
{
    QFETCH(QByteArray, fake_pulseaudio);
    QFETCH(bool, tool_missing);
    QFETCH(QStringList, said);

    // A PATH of its own: the tools the script needs, and a fake server or none.
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    for (const char* tool :
        { "sh", "env", "mktemp", "mkdir", "chmod", "cat", "sed", "awk", "sleep", "rm", "pactl" }) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(tool));
        QVERIFY2(!path.isEmpty(), tool);
        QVERIFY(QFile::link(path, bin.filePath(QString::fromLatin1(tool))));
    }
    if (!fake_pulseaudio.isEmpty()) {
        QFile fake(bin.filePath(QStringLiteral("pulseaudio")));
        QVERIFY(fake.open(QIODevice::WriteOnly));
        QCOMPARE(fake.write(fake_pulseaudio), fake_pulseaudio.size());
        fake.close();
        QVERIFY(fake.setPermissions(
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }
    const QByteArray path_before = qgetenv("PATH");
    const QByteArray home_before = qgetenv("HOME");
    struct RestorePath {
        QByteArray path;
        ~RestorePath() { qputenv("PATH", path); }
    } restore { path_before };
    qputenv("PATH", QFile::encodeName(bin.path()));

    VirtualAudio failing;
    QVERIFY(!failing.start());
    for (const QString& text : std::as_const(said))
        QVERIFY2(failing.error().contains(text), qPrintable(failing.error()));
    QCOMPARE(failing.tool_missing(), tool_missing);
    QVERIFY(!failing.running());
    QCOMPARE(failing.server_pid(), qint64(0));
    QVERIFY(failing.home_path().isEmpty());
    QCOMPARE(qgetenv("HOME"), home_before);
}

QTEST_GUILESS_MAIN(TestVirtualAudio)
#include "tst_virtual_audio.moc"
