#include "engine/portaudio_backend.h"
#include "engine/pulse_sources.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Sets an environment variable for its lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value)
        : m_name(name)
    {
        if (qEnvironmentVariableIsSet(name))
            m_old = qgetenv(name);
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (m_old)
            qputenv(m_name, *m_old);
        else
            qunsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<QByteArray> m_old;
};

// A unix socket that listens and never accepts: connections wait in its queue for good, with
// nothing to answer them.
class SilentSocket {
public:
    explicit SilentSocket(const QString& path)
    {
        const QByteArray p = QFile::encodeName(path);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        if (p.size() >= static_cast<int>(sizeof addr.sun_path))
            return;
        qstrcpy(addr.sun_path, p.constData());
        m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (m_fd < 0)
            return;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
            || ::listen(m_fd, 16) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~SilentSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;
    bool listening() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace

// The sound server is asked on the GUI thread, so one that is absent or hangs must cost a
// bounded wait and leave the device list as the audio library gives it.
class TestPulseSources : public QObject {
    Q_OBJECT

private slots:
    // A device that cannot be opened is said in our words first, the library's English after.
    void a_failed_opening_is_said_in_our_words()
    {
        PortAudioBackend backend;
        if (!backend.initialised())
            QSKIP("the audio library does not start here");
        QString error;
        const AudioStreamHandle stream = backend.open_input_stream(
            backend.device_count(&error) + 5, 1, 48000.0, 512,
            [](const float*, unsigned long, const AudioBlockTime&, void*) {}, nullptr, &error);
        QVERIFY(!stream);
        QCOMPARE(error, QStringLiteral("设备不存在或已被移除 (Invalid device)"));
    }

    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QFile conf(m_dir.filePath(QStringLiteral("client.conf")));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write("autospawn = no\n");
        conf.close();
        m_conf
            = std::make_unique<ScopedEnv>("PULSE_CLIENTCONFIG", QFile::encodeName(conf.fileName()));
        // No X11 or D-Bus lookup of a desktop's server.
        m_display = std::make_unique<ScopedEnv>("DISPLAY", QByteArray());
    }
    void cleanupTestCase()
    {
        m_display.reset();
        m_conf.reset();
    }

    void unanswered_server_data()
    {
        QTest::addColumn<bool>("listening");
        QTest::newRow("no server") << false;
        QTest::newRow("server that never answers") << true;
    }
    void unanswered_server()
    {
        QFETCH(bool, listening);
        const QString socket = m_dir.filePath(QStringLiteral("native"));
        QFile::remove(socket);
        std::optional<SilentSocket> silent;
        if (listening) {
            silent.emplace(socket);
            QVERIFY(silent->listening());
        }
        ScopedEnv server("PULSE_SERVER", "unix:" + QFile::encodeName(socket));

        QElapsedTimer clock;
        clock.start();
        QVERIFY(!read_server_sources(1000));
        QVERIFY2(clock.elapsed() < 8000, "the query did not give up");

        // A recording's lister of its own streams gives up as well, and then asks no more: a
        // second wait of its time-out would show.
        const std::unique_ptr<ServerStreamLister> lister = make_server_stream_lister(3000);
        clock.restart();
        QVERIFY(!lister->list());
        QVERIFY2(clock.elapsed() < 10000, "the listing did not give up");
        clock.restart();
        QVERIFY(!lister->list());
        QVERIFY2(clock.elapsed() < 1500, "the listing asked the server again");

        // ALSA's own pulse plugin, which PortAudio probes when it starts, waits much longer for
        // a silent server than the query does; the list is checked without one.
        if (listening)
            return;
        // The real backend's list is the audio library's own: no server source in it.
        PortAudioBackend backend;
        QVERIFY(backend.initialised());
        QVERIFY(backend.refresh_devices().isEmpty());
        const int count = backend.device_count(nullptr);
        QVERIFY(count >= 0);
        for (int i = 0; i < count; ++i) {
            const auto info = backend.device_info(i);
            QVERIFY2(info, "a library device left an empty slot");
            QVERIFY(info->deviceString.isEmpty());
            QVERIFY(!info->isMonitor);
        }
    }

private:
    QTemporaryDir m_dir { QStringLiteral("/tmp/vantorel-ps-XXXXXX") };
    std::unique_ptr<ScopedEnv> m_conf;
    std::unique_ptr<ScopedEnv> m_display;
};

QTEST_GUILESS_MAIN(TestPulseSources)
#include "tst_pulse_sources.moc"
