/*
 * Runs a private PulseAudio server for a test through a shell script and plays known signals into
 * its sinks. start() launches the script and reads its KEY=VALUE report, which fills the folder,
 * the process id, the device names and the client variables that the other methods rely on. Once
 * the report checks out, those variables are put into the test process's own environment. The
 * sample-based players write 16-bit PCM into that folder and have pacat play it, while control
 * commands go through pactl. stop() undoes it all in reverse: tones first, then the server, then
 * the environment.
 */
#include "tests/support/virtual_audio.h"

#include "engine/audio_backend.h"
#include "tests/support/test_signals.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <cmath>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#endif

namespace {

// The server must not outlive a test process that crashes or is killed by ctest's time-out:
// with an idle time-out of -1 nothing else would ever end it. The death signal outlives the
// script's exec into the server.
class ServerProcess : public QProcess {
protected:
    // Runs in the child between fork and exec, so it must stay limited to plain system calls.
    // Linux ties the death signal to the thread that started the child, not to the whole process:
    // the thread that calls start() has to live as long as the server is needed.
    void setupChildProcess() override
    {
#ifdef Q_OS_LINUX
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    }
};

// Status with which the script reports a missing program.
constexpr int TOOL_MISSING_STATUS = 69;

// The path is fixed at build time by the macro; decodeName turns its bytes into a QString by the
// file system's encoding.
QString script_path() { return QFile::decodeName(VANTOREL_VIRTUAL_AUDIO_SCRIPT); }

// Returns at most the last 2000 bytes of a file, or an empty string if it cannot be opened, so an
// error message can include it without a check of its own.
QString tail(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = file.readAll();
    return QString::fromLocal8Bit(all.right(2000)).trimmed();
}

} // namespace

// Only stores the choice of devices; no process runs until start().
VirtualAudio::VirtualAudio(Devices devices)
    : m_devices(devices)
{
}

VirtualAudio::~VirtualAudio() { stop(); }

// True where a missing audio server should fail a test instead of skipping it. CI counts as set
// unless it is empty, "0" or "false" after trimming and lowering, so "True" and "1" give true
// while " FALSE " gives false.
bool VirtualAudio::must_not_skip()
{
    const QByteArray ci = qgetenv("CI").trimmed().toLower();
    return !ci.isEmpty() && ci != "false" && ci != "0";
}

// Returns the first index whose name matches exactly, or -1. Indices without device info are
// passed over, so a gap in the list does not end the search.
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

// Taken from what the script reported, not from the process's environment, so it is empty before a
// start and after stop().
QString VirtualAudio::server_address() const
{
    for (const auto& var : m_client_env) {
        if (var.first == "PULSE_SERVER")
            return QFile::decodeName(var.second);
    }
    return {};
}

QString VirtualAudio::home_path() const
{
    for (const auto& var : m_client_env) {
        if (var.first == "HOME")
            return QFile::decodeName(var.second);
    }
    return {};
}

// Gives failing callers one exit: it records the reason, tears everything down and returns false.
// stop() leaves m_error and m_tool_missing alone, so both are still readable afterwards. Callers
// build the message from m_dir and m_server before the call, since stop() clears them.
bool VirtualAudio::fail(const QString& message, bool tool_missing)
{
    m_error = message;
    m_tool_missing = tool_missing;
    stop();
    return false;
}

// Can be called again: it begins by stopping a server left from an earlier call. The environment
// of the test process is changed as the last step, after the process id and the device names have
// been checked, so a failed start leaves no variable of the private server behind.
bool VirtualAudio::start()
{
    stop();
    m_error.clear();
    m_tool_missing = false;

    m_pactl = QStandardPaths::findExecutable(QStringLiteral("pactl"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The script reads its options from the environment as it starts, so a change to pipe_sources
    // or room takes effect at the next start().
    env.insert(QStringLiteral("VANTOREL_VA_ASOUNDRC"),
        m_devices == Devices::NamedPcms ? QStringLiteral("1") : QStringLiteral("0"));
    env.insert(QStringLiteral("VANTOREL_VA_PIPES"),
        pipe_sources ? QStringLiteral("1") : QStringLiteral("0"));
    env.insert(
        QStringLiteral("VANTOREL_VA_ROOM"), room ? QStringLiteral("1") : QStringLiteral("0"));
    m_server = std::make_unique<ServerProcess>();
    m_server->setProcessEnvironment(env);
    m_server->setStandardInputFile(QProcess::nullDevice());
    m_server->start(QStringLiteral("/bin/sh"), { script_path(), QStringLiteral("serve") });
    if (!m_server->waitForStarted(5000))
        return fail(
            QStringLiteral("cannot run %1: %2").arg(script_path(), m_server->errorString()));

    // The script gives the server about 15 s to come up and then ends it itself.
    if (!read_report(30000)) {
        // An empty m_dir means the script ended before it reported a folder, so there is no server
        // log to quote and its standard error is the only explanation. The exit code is compared
        // only after a normal exit, because it has no meaning after a crash.
        if (m_server->state() == QProcess::NotRunning && m_dir.isEmpty()) {
            // The script gave up before starting the server; it said why.
            const QString why = QString::fromLocal8Bit(m_server->readAllStandardError()).trimmed();
            return fail(why.isEmpty() ? QStringLiteral("%1 failed").arg(script_path()) : why,
                m_server->exitStatus() == QProcess::NormalExit
                    && m_server->exitCode() == TOOL_MISSING_STATUS);
        }
        const QString reason = running() ? QStringLiteral("pulseaudio did not answer in time")
                                         : QStringLiteral("pulseaudio exited");
        return fail(QStringLiteral("%1; its log:\n%2")
                        .arg(reason, tail(QDir(m_dir).filePath(QStringLiteral("server.log")))));
    }
    // exec keeps the process id, so the script's own id is the server's; anything else would
    // leave stop() signalling the wrong process.
    if (m_reported_pid != m_server->processId())
        return fail(QStringLiteral("the script reported server %1 but runs as %2")
                        .arg(m_reported_pid)
                        .arg(m_server->processId()));
    // A mismatch fails the start here, with both names in the message, rather than later as a
    // device that a test cannot find.
    const QString drift = device_name_drift();
    if (!drift.isEmpty())
        return fail(drift);
    // The tests' own process talks to the private server only, and never autospawns another.
    for (const auto& var : std::as_const(m_client_env))
        set_env(var.first.constData(), var.second);
    return true;
}

// Feeds the script's output line by line to take_report_line() until that sets m_ready. Returns
// false once the process has ended or the time is up.
bool VirtualAudio::read_report(int timeout_ms)
{
    const QDeadlineTimer deadline(timeout_ms);
    while (!m_ready) {
        // Complete lines are taken before the process state is looked at, so buffered output of a
        // script that has already ended still counts. A partial line stays in the buffer until its
        // end arrives.
        while (m_server->canReadLine())
            take_report_line(QString::fromLocal8Bit(m_server->readLine()).trimmed());
        if (m_ready)
            break;
        if (m_server->state() == QProcess::NotRunning || deadline.hasExpired())
            return false;
        // Waits in slices of at most 200 ms so that the state and the deadline are looked at
        // again; with 50 ms left it waits 50. The lower bound of 1 covers a deadline that runs out
        // between the check above and this call.
        m_server->waitForReadyRead(
            static_cast<int>(qBound<qint64>(1, deadline.remainingTime(), 200)));
    }
    return true;
}

// Gives a path such as pipe_a in the server's folder, or an empty string while no folder is known.
QString VirtualAudio::pipe_path(char which) const
{
    return m_dir.isEmpty()
        ? QString()
        : QDir(m_dir).filePath(QStringLiteral("pipe_%1").arg(QLatin1Char(which)));
}

// Sorts one report line into the field it belongs to. The exact names have to be tested before the
// common prefix, which they share, or they would land among the device names. A key without the
// prefix is taken as a variable that clients of the server need.
void VirtualAudio::take_report_line(const QString& line)
{
    // Splits at the first equals sign, so a value may hold more of them: HOME=/x/a=b gives the key
    // HOME and the value /x/a=b. A line without a sign, or with nothing before it, is ignored.
    const int eq = line.indexOf(QLatin1Char('='));
    if (eq <= 0)
        return;
    const QString key = line.left(eq);
    const QString value = line.mid(eq + 1);
    if (key == QLatin1String("VANTOREL_VA_DIR"))
        m_dir = value;
    else if (key == QLatin1String("VANTOREL_VA_PID"))
        m_reported_pid = value.toLongLong();
    else if (key == QLatin1String("VANTOREL_VA_READY"))
        m_ready = value == QLatin1String("1");
    else if (key.startsWith(QLatin1String("VANTOREL_VA_")))
        m_device_names.insert(key, value);
    else
        m_client_env.append({ key.toLatin1(), QFile::encodeName(value) });
}

// Compares the names the script reported with those this class hands to tests, and describes the
// first difference; an empty result means they agree. A key the script did not report compares as
// an empty string. A device renamed in the script must therefore be renamed in the class too.
QString VirtualAudio::device_name_drift() const
{
    const std::pair<const char*, QString> expected[] = {
        { "VANTOREL_VA_SINK", sink_name() },
        { "VANTOREL_VA_SOURCE", source_name() },
        { "VANTOREL_VA_SOURCE_DESCRIPTION", source_description() },
        { "VANTOREL_VA_SINE_HZ", QString::number(microphone_frequency()) },
        { "VANTOREL_VA_LOOPBACK_PCM", loopback_pcm_name() },
        { "VANTOREL_VA_SECOND_LOOPBACK_PCM", second_loopback_pcm_name() },
        { "VANTOREL_VA_MICROPHONE_PCM", microphone_pcm_name() },
        { "VANTOREL_VA_VOICE_SINK", voice_sink_name() },
        { "VANTOREL_VA_VOICE_SOURCE_DESCRIPTION", voice_description() },
        { "VANTOREL_VA_VOICE_PCM", voice_pcm_name() },
    };
    for (const auto& [key, mine] : expected) {
        const QString theirs = m_device_names.value(QString::fromLatin1(key));
        if (theirs != mine)
            return QStringLiteral("%1 says %2=\"%3\", this fixture expects \"%4\"")
                .arg(script_path(), QString::fromLatin1(key), theirs, mine);
    }
    // The server names a sink's monitor after the sink's description.
    const QString monitor = QStringLiteral("Monitor of ")
        + m_device_names.value(QStringLiteral("VANTOREL_VA_SINK_DESCRIPTION"));
    if (monitor != monitor_description())
        return QStringLiteral("%1 makes a monitor named \"%2\", this fixture expects \"%3\"")
            .arg(script_path(), monitor, monitor_description());
    return {};
}

// Lays the reported variables over the current environment, so child processes reach the private
// server even before start() has changed the process's own variables.
QProcessEnvironment VirtualAudio::client_environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& var : m_client_env)
        env.insert(QString::fromLatin1(var.first), QFile::decodeName(var.second));
    return env;
}

// Runs one pactl command against the private server and returns true only for a normal exit with
// status 0. Both out and err may be null. It does not set m_error; callers that want a message
// there build it from err.
bool VirtualAudio::pactl(const QStringList& args, QString* out, QString* err)
{
    if (m_dir.isEmpty() || m_pactl.isEmpty())
        return false;
    QProcess p;
    p.setProcessEnvironment(client_environment());
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(m_pactl, args);
    // This wait also returns false when the program could not be started, so both cases end here.
    // The second wait after the kill lets the process be reaped before p is destroyed.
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

// Finds the module behind a source by reading pactl's listing, then unloads that module. The
// search depends on the English labels and on the name coming before the owner within each entry.
bool VirtualAudio::unload_source(const QString& source)
{
    QString out;
    if (!pactl({ QStringLiteral("list"), QStringLiteral("sources") }, &out))
        return false;
    // The long listing names each source and then the module that owns it.
    bool mine = false;
    for (const QString& raw : out.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        // Set anew at each name, so an owner line counts only for the source it stands under. The
        // 6 and the 14 below are the lengths of the labels: "Owner Module: 23" leaves "23".
        if (line.startsWith(QLatin1String("Name: ")))
            mine = line.mid(6) == source;
        else if (mine && line.startsWith(QLatin1String("Owner Module: ")))
            return pactl({ QStringLiteral("unload-module"), line.mid(14) });
    }
    m_error = QStringLiteral("no module owns a source %1").arg(source);
    return false;
}

// On success pactl prints the index of the new module, which is kept so that stop_tones() can
// unload it. A failure leaves its reason in m_error.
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

// The sine is made by a module inside the server, so it has no file and no player process, and it
// sounds until stop_tones() unloads it.
bool VirtualAudio::play_tone(int frequency_hz)
{
    if (!running()) {
        m_error = QStringLiteral("the virtual audio server is not running");
        return false;
    }
    return load_module({ QStringLiteral("module-sine"), QStringLiteral("sink=%1").arg(sink_name()),
        QStringLiteral("frequency=%1").arg(frequency_hz) });
}

// Renders 60 seconds of a mono sine, after which the sound ends by itself. The peak is a fraction
// of 32767: -20 dBFS gives 0.1, or about 3277. The level must not be above 0, or the samples would
// no longer fit 16 bits.
bool VirtualAudio::play_tone_at_level(int frequency_hz, double peak_dbfs)
{
    constexpr int rate = 48000;
    constexpr int seconds = 60;
    const double peak = std::pow(10.0, peak_dbfs / 20.0) * 32767.0;
    QByteArray pcm(rate * seconds * 2, Qt::Uninitialized);
    for (int i = 0; i < rate * seconds; ++i) {
        const double v = peak * std::sin(2.0 * test_signals::PI * frequency_hz * i / rate);
        qToLittleEndian(static_cast<qint16>(std::lround(v)), pcm.data() + 2 * i);
    }
    return play_pcm(sink_name(), pcm);
}

// As play_tone_at_level(), but with interleaved frames of four bytes: the left sample at offset 0
// and the right at offset 2. Different frequencies let a test tell the channels apart.
bool VirtualAudio::play_stereo_tones(int left_hz, int right_hz, double peak_dbfs)
{
    constexpr int rate = 48000;
    constexpr int seconds = 60;
    const double peak = std::pow(10.0, peak_dbfs / 20.0) * 32767.0;
    QByteArray pcm(rate * seconds * 4, Qt::Uninitialized);
    for (int i = 0; i < rate * seconds; ++i) {
        const double l = peak * std::sin(2.0 * test_signals::PI * left_hz * i / rate);
        const double r = peak * std::sin(2.0 * test_signals::PI * right_hz * i / rate);
        qToLittleEndian(static_cast<qint16>(std::lround(l)), pcm.data() + 4 * i);
        qToLittleEndian(static_cast<qint16>(std::lround(r)), pcm.data() + 4 * i + 2);
    }
    return play_pcm(sink_name(), pcm, 2);
}

bool VirtualAudio::play_clicks(double interval_seconds)
{
    constexpr int rate = 48000;
    constexpr int seconds = 60;
    // Zero-filled, unlike the other buffers, because only the clicks are written and the rest has
    // to be silence.
    QByteArray pcm(rate * seconds * 2, '\0');
    const auto step = static_cast<int>(std::lround(interval_seconds * rate));
    // The bound keeps all eight samples of the last click inside the buffer.
    for (int at = step / 2; at + 8 < rate * seconds; at += step) {
        // A click of eight samples: sharp enough to find to the sample, loud enough to stand out.
        for (int k = 0; k < 8; ++k)
            qToLittleEndian(static_cast<qint16>(k < 4 ? 30000 : -30000), pcm.data() + 2 * (at + k));
    }
    return play_pcm(sink_name(), pcm);
}

// Expects mono samples at 48000 Hz, the rate play_pcm() declares to pacat; others would play at
// the wrong speed and pitch.
bool VirtualAudio::play_on_voice(const std::vector<float>& samples)
{
    QByteArray pcm(static_cast<int>(samples.size() * 2), Qt::Uninitialized);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Clamped before the conversion, so 1.5 becomes 32767 instead of overflowing 16 bits.
        const double v = std::clamp(double(samples[i]), -1.0, 1.0) * 32767.0;
        qToLittleEndian(static_cast<qint16>(std::lround(v)), pcm.data() + 2 * i);
    }
    return play_pcm(voice_sink_name(), pcm);
}

// Same conversion as play_on_voice(), for a sink the caller names.
bool VirtualAudio::play_into(const QString& sink, const std::vector<float>& samples)
{
    QByteArray pcm(static_cast<int>(samples.size() * 2), Qt::Uninitialized);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double v = std::clamp(double(samples[i]), -1.0, 1.0) * 32767.0;
        qToLittleEndian(static_cast<qint16>(std::lround(v)), pcm.data() + 2 * i);
    }
    return play_pcm(sink, pcm);
}

// Writes the samples to a file, starts a pacat on it and returns once the server lists a stream.
// The data must be little-endian 16-bit, interleaved when there are several channels. Without
// pacat it goes through fail(), which also stops the server; the other errors only set m_error and
// leave the server running.
bool VirtualAudio::play_pcm(const QString& sink, const QByteArray& pcm, int channels)
{
    constexpr int rate = 48000;
    if (!running()) {
        m_error = QStringLiteral("the virtual audio server is not running");
        return false;
    }
    const QString pacat = QStandardPaths::findExecutable(QStringLiteral("pacat"));
    if (pacat.isEmpty())
        return fail(QStringLiteral("pacat is missing (Debian package pulseaudio-utils)"), true);
    // Numbered by the players held, so tones that play together have separate files. The numbers
    // start again at 0 after stop_tones().
    const QString path
        = QDir(m_dir).filePath(QStringLiteral("tone_%1.raw").arg(m_tone_players.size()));
    QFile file(path);
    // A short write counts as a failure too, since the tone would end early.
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
            QStringLiteral("--rate=%1").arg(rate), QStringLiteral("--channels=%1").arg(channels),
            QStringLiteral("--device=%1").arg(sink), QStringLiteral("--volume=65536"), path });
    if (!player->waitForStarted(5000)) {
        m_error = QStringLiteral("cannot start pacat: %1").arg(player->errorString());
        return false;
    }
    // Handed over before the stream is confirmed, so stop_tones() also ends a player whose stream
    // does not show up below.
    m_tone_players.push_back(std::move(player));
    // Playing once the server lists the stream.
    for (int waited = 0; waited < 5000; waited += 50) {
        QString out;
        if (pactl(
                { QStringLiteral("list"), QStringLiteral("sink-inputs"), QStringLiteral("short") },
                &out)
            && out.contains(QStringLiteral("protocol-native")))
            return true;
        // The limit counts these sleeps alone, 100 of 50 ms; the time spent in pactl comes on top.
        QThread::msleep(50);
    }
    m_error = QStringLiteral("the tone from pacat never reached the server");
    return false;
}

// Ends both kinds of tone: modules inside the server and pacat processes. Each call stands to the
// left of the &&, so one failure does not keep the remaining tones from being stopped. Both lists
// are emptied whatever the result, so a later call does not try the same ones again.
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

// Works at any stage, including when nothing was started. The tones go first because unloading
// their modules needs a live server, m_dir and the client variables, which are cleared further
// down.
void VirtualAudio::stop()
{
    stop_tones();
    if (m_server) {
        // The script's stop command is given the folder, so it is run only when one was reported.
        // It gets 15 seconds before it is killed itself.
        if (!m_dir.isEmpty()) {
            QProcess script;
            script.setProcessChannelMode(QProcess::ForwardedChannels);
            script.setStandardInputFile(QProcess::nullDevice());
            script.start(
                QStringLiteral("/bin/sh"), { script_path(), QStringLiteral("stop"), m_dir });
            if (!script.waitForFinished(15000)) {
                script.kill();
                script.waitForFinished(2000);
            }
        }
        // Reaps the server; kills it by its own process id should the script have failed, or
        // when it never got as far as reporting its folder.
        if (m_server->state() != QProcess::NotRunning && !m_server->waitForFinished(2000)) {
            m_server->kill();
            m_server->waitForFinished(2000);
        }
        m_server.reset();
    }
    restore_env();
    m_dir.clear();
    m_reported_pid = 0;
    m_ready = false;
    m_client_env.clear();
    m_device_names.clear();
}

// Sets a variable for the whole test process and remembers what was there. Only the first change
// of a name is saved: if it held A and is set to B and then C, restore_env() still brings back A.
void VirtualAudio::set_env(const char* name, const QByteArray& value)
{
    bool known = false;
    for (const auto& saved : std::as_const(m_saved_env))
        known = known || saved.first == name;
    if (!known) {
        // Stays empty for a variable that was not set, which differs from one set to an empty
        // value: the first is unset again, the second gets its empty value back.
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
    // Forgets the saved values, so the next start() saves whatever the environment holds by then.
    m_saved_env.clear();
}
