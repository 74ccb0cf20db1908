#include "tests/support/virtual_audio.h"

#include "engine/audio_backend.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <QtEndian>

#include <cmath>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#endif

namespace {

// The server must not outlive a test process that crashes or is killed by ctest's time-out:
// with an idle time-out of -1 nothing else would ever end it.
class ServerProcess : public QProcess {
protected:
    void setupChildProcess() override
    {
#ifdef Q_OS_LINUX
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    }
};

QString temp_base()
{
    // A unix socket path is limited to about 100 bytes, and PulseAudio's module arguments
    // are split at white space, so a long or spaced temporary folder is not usable.
    const QString tmp = QDir::tempPath();
    if (tmp.size() > 60 || tmp.contains(QLatin1Char(' ')) || tmp.contains(QLatin1Char('"')))
        return QStringLiteral("/tmp");
    return tmp;
}

bool write_file(const QString& path, const QByteArray& content, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    if (file.write(content) != content.size()) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

QString tail(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = file.readAll();
    return QString::fromLocal8Bit(all.right(2000)).trimmed();
}

} // namespace

VirtualAudio::VirtualAudio(Devices devices)
    : m_devices(devices)
{
}

VirtualAudio::~VirtualAudio() { stop(); }

bool VirtualAudio::must_not_skip()
{
    const QByteArray ci = qgetenv("CI").trimmed().toLower();
    return !ci.isEmpty() && ci != "false" && ci != "0";
}

int VirtualAudio::find_device(const QString& name)
{
    const int count = audio_backend().device_count(nullptr);
    for (int i = 0; i < count; ++i) {
        const auto info = audio_backend().device_info(i);
        if (info && info->name == name)
            return i;
    }
    return -1;
}

bool VirtualAudio::running() const { return m_server && m_server->state() == QProcess::Running; }

qint64 VirtualAudio::server_pid() const { return running() ? m_server->processId() : 0; }

QString VirtualAudio::server_address() const
{
    if (!m_dir)
        return {};
    return QStringLiteral("unix:") + m_dir->filePath(QStringLiteral("native"));
}

QString VirtualAudio::home_path() const
{
    return m_dir ? m_dir->filePath(QStringLiteral("home")) : QString();
}

bool VirtualAudio::fail(const QString& message, bool tool_missing)
{
    m_error = message;
    m_tool_missing = tool_missing;
    stop();
    return false;
}

bool VirtualAudio::start()
{
    stop();
    m_error.clear();
    m_tool_missing = false;

    const QString pulseaudio = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    if (pulseaudio.isEmpty())
        return fail(QStringLiteral("pulseaudio is not installed (package pulseaudio)"), true);
    m_pactl = QStandardPaths::findExecutable(QStringLiteral("pactl"));
    if (m_pactl.isEmpty())
        return fail(QStringLiteral("pactl is not installed (package pulseaudio-utils)"), true);

    m_dir = std::make_unique<QTemporaryDir>(temp_base() + QStringLiteral("/vantorel-va-XXXXXX"));
    if (!m_dir->isValid())
        return fail(
            QStringLiteral("cannot create a temporary folder: %1").arg(m_dir->errorString()));

    const QDir dir(m_dir->path());
    const QString home = dir.filePath(QStringLiteral("home"));
    const QString runtime = dir.filePath(QStringLiteral("runtime"));
    for (const QString& sub : { home, runtime, dir.filePath(QStringLiteral("state")),
             dir.filePath(QStringLiteral("config")) }) {
        if (!QDir().mkpath(sub))
            return fail(QStringLiteral("cannot create %1").arg(sub));
    }
    QFile::setPermissions(
        runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    const QString socket = dir.filePath(QStringLiteral("native"));
    const QString server = QStringLiteral("unix:") + socket;

    // Left to itself the null sink renders blocks of up to two seconds, which reach a recording
    // client of its monitor in bursts that overrun PortAudio's ALSA buffer. A silent loopback
    // with a short latency keeps its blocks short. The socket comes last: once it answers,
    // every device exists.
    const QString script = QStringLiteral(
        "load-module module-null-sink sink_name=%1 rate=48000 channels=2 "
        "sink_properties=device.description=Vantorel_Null\n"
        "load-module module-sine-source source_name=%2 frequency=%3 rate=48000 "
        "source_properties=device.description=Vantorel_Sine\n"
        "load-module module-null-source source_name=vantorel_silence rate=48000\n"
        "load-module module-loopback source=vantorel_silence sink=%1 latency_msec=20 "
        "source_dont_move=true sink_dont_move=true\n"
        "load-module module-native-protocol-unix socket=%4 auth-anonymous=1\n")
                               .arg(sink_name(), source_name())
                               .arg(microphone_frequency())
                               .arg(socket);
    const QString pcm
        = QStringLiteral("pcm.\"%1\" {\n    type pulse\n    device \"%2\"\n    server \"%3\"\n}\n");
    const QString asoundrc
        = pcm.arg(loopback_pcm_name(), sink_name() + QStringLiteral(".monitor"), server)
        + pcm.arg(microphone_pcm_name(), source_name(), server);

    QString error;
    const QString script_path = dir.filePath(QStringLiteral("server.pa"));
    const QString client_conf = dir.filePath(QStringLiteral("client.conf"));
    if (!write_file(script_path, script.toUtf8(), &error)
        || (m_devices == Devices::NamedPcms
            && !write_file(
                QDir(home).filePath(QStringLiteral(".asoundrc")), asoundrc.toUtf8(), &error))
        || !write_file(client_conf, "autospawn = no\n", &error))
        return fail(error);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Keep the server away from the desktop session: no D-Bus name, no X11 properties.
    for (const char* name :
        { "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "PULSE_SERVER" })
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), runtime);
    env.insert(QStringLiteral("PULSE_STATE_PATH"), dir.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("PULSE_CLIENTCONFIG"), client_conf);

    m_server = std::make_unique<ServerProcess>();
    m_server->setProcessEnvironment(env);
    m_server->setStandardInputFile(QProcess::nullDevice());
    // A file, not a pipe: nobody reads the server's warnings while it runs, and a full pipe
    // would stall it.
    const QString log = dir.filePath(QStringLiteral("server.log"));
    m_server->setStandardOutputFile(log);
    m_server->setStandardErrorFile(log, QIODevice::Append);
    // Running as root only draws a warning as long as --system is not asked for.
    m_server->start(pulseaudio,
        { QStringLiteral("-n"), QStringLiteral("-F"), script_path, QStringLiteral("--daemonize=no"),
            QStringLiteral("--system=false"), QStringLiteral("--exit-idle-time=-1"),
            QStringLiteral("--disallow-exit"), QStringLiteral("--use-pid-file=no"),
            QStringLiteral("--realtime=no"), QStringLiteral("--high-priority=no"),
            QStringLiteral("--log-target=stderr") });
    if (!m_server->waitForStarted(5000))
        return fail(QStringLiteral("pulseaudio did not start: %1").arg(m_server->errorString()));

    // The tests' own process talks to the private server only, and never autospawns another.
    set_env("HOME", QFile::encodeName(home));
    set_env("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    set_env("PULSE_SERVER", QFile::encodeName(server));
    set_env("PULSE_CLIENTCONFIG", QFile::encodeName(client_conf));
    set_env("JACK_NO_START_SERVER", "1");

    if (!wait_until_ready(15000)) {
        const QString reason = running() ? QStringLiteral("pulseaudio did not answer in time")
                                         : QStringLiteral("pulseaudio exited");
        return fail(QStringLiteral("%1; its log:\n%2").arg(reason, tail(log)));
    }
    return true;
}

bool VirtualAudio::wait_until_ready(int timeout_ms)
{
    const QDeadlineTimer deadline(timeout_ms);
    while (!deadline.hasExpired()) {
        if (!running())
            return false;
        QString out;
        if (QFile::exists(m_dir->filePath(QStringLiteral("native")))
            && pactl({ QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources") },
                &out)
            && out.contains(source_name())
            && out.contains(sink_name() + QStringLiteral(".monitor"))) {
            // The block the sink rendered before the loopback came must drain first, or a
            // recording that starts now hears silence and bursts.
            const qint64 latency = sink_latency_usec();
            if (latency >= 0 && latency < 250000)
                return true;
        }
        QThread::msleep(50);
    }
    return false;
}

QProcessEnvironment VirtualAudio::client_environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_SERVER"), server_address());
    env.insert(
        QStringLiteral("PULSE_CLIENTCONFIG"), m_dir->filePath(QStringLiteral("client.conf")));
    env.insert(QStringLiteral("HOME"), home_path());
    return env;
}

bool VirtualAudio::pactl(const QStringList& args, QString* out, QString* err)
{
    if (!m_dir || m_pactl.isEmpty())
        return false;
    QProcess p;
    p.setProcessEnvironment(client_environment());
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(m_pactl, args);
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(1000);
        if (err)
            *err = QStringLiteral("pactl %1 did not finish").arg(args.join(QLatin1Char(' ')));
        return false;
    }
    if (out)
        *out = QString::fromLocal8Bit(p.readAllStandardOutput());
    if (err)
        *err = QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool VirtualAudio::load_module(const QStringList& args)
{
    QString out;
    QString err;
    if (!pactl(QStringList { QStringLiteral("load-module") } + args, &out, &err)) {
        m_error = QStringLiteral("cannot load %1: %2").arg(args.value(0), err);
        return false;
    }
    bool ok = false;
    const int module = out.trimmed().toInt(&ok);
    if (ok)
        m_tone_modules.append(module);
    return true;
}

bool VirtualAudio::play_tone(int frequency_hz)
{
    if (!running()) {
        m_error = QStringLiteral("the virtual audio server is not running");
        return false;
    }
    return load_module({ QStringLiteral("module-sine"), QStringLiteral("sink=%1").arg(sink_name()),
        QStringLiteral("frequency=%1").arg(frequency_hz) });
}

bool VirtualAudio::play_tone_at_level(int frequency_hz, double peak_dbfs)
{
    if (!running()) {
        m_error = QStringLiteral("the virtual audio server is not running");
        return false;
    }
    const QString pacat = QStandardPaths::findExecutable(QStringLiteral("pacat"));
    if (pacat.isEmpty())
        return fail(QStringLiteral("pacat is missing (Debian package pulseaudio-utils)"), true);

    constexpr int rate = 48000;
    constexpr int seconds = 60;
    const double peak = std::pow(10.0, peak_dbfs / 20.0) * 32767.0;
    QByteArray pcm(rate * seconds * 2, Qt::Uninitialized);
    for (int i = 0; i < rate * seconds; ++i) {
        const double v = peak * std::sin(2.0 * M_PI * frequency_hz * i / rate);
        qToLittleEndian(static_cast<qint16>(std::lround(v)), pcm.data() + 2 * i);
    }
    const QString path = m_dir->filePath(QStringLiteral("tone_%1.raw").arg(m_tone_players.size()));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(pcm) != pcm.size()) {
        m_error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    file.close();

    auto player = std::make_unique<QProcess>();
    player->setProcessEnvironment(client_environment());
    player->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // 65536 is the stream's full volume: the samples reach the sink as they are.
    player->start(pacat,
        { QStringLiteral("--playback"), QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
            QStringLiteral("--rate=%1").arg(rate), QStringLiteral("--channels=1"),
            QStringLiteral("--device=%1").arg(sink_name()), QStringLiteral("--volume=65536"),
            path });
    if (!player->waitForStarted(5000)) {
        m_error = QStringLiteral("cannot start pacat: %1").arg(player->errorString());
        return false;
    }
    m_tone_players.push_back(std::move(player));
    // Playing once the server lists the stream.
    for (int waited = 0; waited < 5000; waited += 50) {
        QString out;
        if (pactl(
                { QStringLiteral("list"), QStringLiteral("sink-inputs"), QStringLiteral("short") },
                &out)
            && out.contains(QStringLiteral("protocol-native")))
            return true;
        QThread::msleep(50);
    }
    m_error = QStringLiteral("the tone from pacat never reached the server");
    return false;
}

qint64 VirtualAudio::sink_latency_usec()
{
    QString out;
    if (!pactl({ QStringLiteral("list"), QStringLiteral("sinks") }, &out))
        return -1;
    const int at = out.indexOf(QStringLiteral("Name: ") + sink_name());
    if (at < 0)
        return -1;
    static const QRegularExpression latency(QStringLiteral("\\n\\s*Latency: (\\d+) usec"));
    const QRegularExpressionMatch match = latency.match(out, at);
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

bool VirtualAudio::stop_tones()
{
    bool all = true;
    for (int module : std::as_const(m_tone_modules))
        all = pactl({ QStringLiteral("unload-module"), QString::number(module) }) && all;
    m_tone_modules.clear();
    for (auto& player : m_tone_players) {
        player->kill(); // by its own process id
        all = player->waitForFinished(5000) && all;
    }
    m_tone_players.clear();
    return all;
}

void VirtualAudio::stop()
{
    stop_tones();
    if (m_server) {
        if (m_server->state() != QProcess::NotRunning) {
            m_server->terminate(); // SIGTERM to the server's own process id
            if (!m_server->waitForFinished(5000)) {
                m_server->kill();
                m_server->waitForFinished(2000);
            }
        }
        m_server.reset();
    }
    restore_env();
    m_dir.reset();
}

void VirtualAudio::set_env(const char* name, const QByteArray& value)
{
    bool known = false;
    for (const auto& saved : std::as_const(m_saved_env))
        known = known || saved.first == name;
    if (!known) {
        std::optional<QByteArray> old;
        if (qEnvironmentVariableIsSet(name))
            old = qgetenv(name);
        m_saved_env.append({ QByteArray(name), old });
    }
    qputenv(name, value);
}

void VirtualAudio::restore_env()
{
    for (const auto& saved : std::as_const(m_saved_env)) {
        if (saved.second)
            qputenv(saved.first.constData(), *saved.second);
        else
            qunsetenv(saved.first.constData());
    }
    m_saved_env.clear();
}
