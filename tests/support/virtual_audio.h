#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QProcess>
#include <QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

// Virtual sound devices for end-to-end tests: a private PulseAudio server (own socket, own
// runtime folder, no system service, no autospawn) with a null sink, a sine source and a voice
// source that carries what play_on_voice() plays. With
// NamedPcms they are exposed to PortAudio's ALSA host API as named PCMs through an .asoundrc
// in a temporary home folder; with ServerOnly the home folder stays empty, as on a desktop where
// nobody configured anything, and the program finds the server's sources itself. Nothing touches
// the machine's own sound server or hardware.
//
// The server is set up, started and stopped by scripts/virtual_audio.sh, the one implementation
// the shell tests and the manual runs use as well: its `serve` command prints what a client needs
// and then becomes the server, so the server is this process's child.
//
// start() must run before PortAudio is initialised: ALSA reads its configuration once per
// process, so the temporary home folder has to be in the environment by then.
class VirtualAudio {
public:
    enum class Devices { NamedPcms, ServerOnly };
    explicit VirtualAudio(Devices devices = Devices::NamedPcms);
    Devices devices() const { return m_devices; }
    ~VirtualAudio();
    VirtualAudio(const VirtualAudio&) = delete;
    VirtualAudio& operator=(const VirtualAudio&) = delete;

    // Starts the server and sets the client's environment that the script reports (HOME,
    // PULSE_SERVER, XDG_RUNTIME_DIR, PULSE_CLIENTCONFIG, ...) in this process. False with error()
    // set on failure; tool_missing() then tells whether the cause is a missing program rather than
    // a fault.
    bool start();
    // Has the script stop the server by its process id and remove its folder, waits for it and
    // restores the environment. Idempotent.
    void stop();

    bool running() const;
    // Process id of the server; 0 when not running.
    qint64 server_pid() const;
    QString error() const { return m_error; }
    bool tool_missing() const { return m_tool_missing; }

    // Plays a sine tone into the null sink, so that its monitor ("Stereo Mix") carries it.
    bool play_tone(int frequency_hz);
    // Plays a sine tone whose peak is peak_dbfs into the null sink at the stream's full volume, for
    // about a minute: a tone of a level known in advance, unlike the server's own sine module.
    bool play_tone_at_level(int frequency_hz, double peak_dbfs);
    // Plays a tone on the left only and another on the right only into the null sink, each
    // peaking at peak_dbfs, for about a minute.
    bool play_stereo_tones(int left_hz, int right_hz, double peak_dbfs);
    // Plays clicks (a few samples each, near full scale) into the null sink every
    // interval_seconds, for about a minute, at the stream's full volume: every device that hears
    // the sink hears them at the same instants.
    bool play_clicks(double interval_seconds);
    // Plays mono samples at 48000 Hz, at the stream's full volume, into the voice sink, so that
    // the voice source (a microphone) carries them as they are; once.
    bool play_on_voice(const std::vector<float>& samples);
    // Stops every tone started by play_tone, play_tone_at_level, play_clicks or play_on_voice.
    bool stop_tones();

    // Names under which PortAudio lists the two devices. The first is classified as the
    // computer's own sound, the second as a microphone.
    static QString loopback_pcm_name() { return QStringLiteral("Stereo Mix (Virtual)"); }
    // A second device on the null sink's monitor: it hears what the first hears, at the same
    // instants, through a stream of its own.
    static QString second_loopback_pcm_name() { return QStringLiteral("Stereo Mix 2 (Virtual)"); }
    static QString microphone_pcm_name() { return QStringLiteral("Microphone (Virtual Sine)"); }
    // A microphone that hears what play_on_voice() plays.
    static QString voice_pcm_name() { return QStringLiteral("Voice Mic (Virtual)"); }
    static QString voice_sink_name() { return QStringLiteral("vantorel_voice_sink"); }
    // The server's description of the voice source.
    static QString voice_description() { return QStringLiteral("Vantorel_Voice"); }
    static QString sink_name() { return QStringLiteral("vantorel_null"); }
    static QString source_name() { return QStringLiteral("vantorel_sine"); }
    // Descriptions under which the server lists the null sink's monitor and the sine source.
    static QString monitor_description() { return QStringLiteral("Monitor of Vantorel_Null"); }
    static QString source_description() { return QStringLiteral("Vantorel_Sine"); }
    // Frequency of the sine source behind the microphone.
    static int microphone_frequency() { return 440; }
    // Index under which the audio backend in use lists the device of this name; -1 when it
    // lists none.
    static int find_device(const QString& name);

    // Set before start(): two more sources, "Pipe a (Virtual)" and "Pipe b (Virtual)", which
    // deliver what is written into their FIFOs (mono s16le at 48000 Hz) as it is written, and
    // nothing while nothing is.
    bool pipe_sources = false;
    static QString pipe_pcm_name(char which)
    {
        return QStringLiteral("Pipe %1 (Virtual)").arg(QLatin1Char(which));
    }
    // The FIFO behind a pipe source ('a' or 'b').
    QString pipe_path(char which) const;

    // Set before start(): a room. What plays into the speakers' sink comes back into the room's
    // microphone 40 ms later at -6 dB (give or take the server's few milliseconds), beside what
    // plays into the room's sink itself (the near end). The speakers' monitor is listed as
    // computer sound, the room's microphone as a microphone.
    bool room = false;
    static QString room_speakers_pcm_name() { return QStringLiteral("Room Stereo Mix (Virtual)"); }
    static QString room_microphone_pcm_name() { return QStringLiteral("Room Mic (Virtual)"); }
    static QString speakers_sink_name() { return QStringLiteral("vantorel_speakers"); }
    static QString room_sink_name() { return QStringLiteral("vantorel_room"); }
    // Plays mono samples at 48000 Hz into a sink at the stream's full volume, once; stop_tones()
    // ends it.
    bool play_into(const QString& sink, const std::vector<float>& samples);

    // Runs pactl against the private server; its standard output in *out.
    bool pactl(const QStringList& args, QString* out = nullptr, QString* err = nullptr);
    // Unloads the module that provides the source of this name, so the source goes away.
    bool unload_source(const QString& source);

    // "unix:<socket>" of the running server; empty when not running.
    QString server_address() const;
    // The temporary home folder that holds the .asoundrc.
    QString home_path() const;

    // True when a test that cannot start the fixture must fail rather than skip: under CI
    // every tool is installed, so a missing one is a fault of the set-up.
    static bool must_not_skip();

private:
    bool fail(const QString& message, bool tool_missing = false);
    // Reads the script's KEY=value lines until it reports the server ready; false when the
    // script or the server ends first or after timeout_ms.
    bool read_report(int timeout_ms);
    void take_report_line(const QString& line);
    // Empty when the script's device names are the ones this class declares; else what differs.
    QString device_name_drift() const;
    // What a client of the private server needs in its environment.
    QProcessEnvironment client_environment() const;
    // Loads a module of a tone; stop_tones() unloads it.
    bool load_module(const QStringList& args);
    // Plays mono s16le samples at 48000 Hz into the sink with pacat; stop_tones() ends it.
    bool play_pcm(const QString& sink, const QByteArray& pcm, int channels = 1);
    void set_env(const char* name, const QByteArray& value);
    void restore_env();

    Devices m_devices;
    // The server's state folder (socket, logs, home with the .asoundrc); removed by stop().
    QString m_dir;
    qint64 m_reported_pid = 0;
    bool m_ready = false;
    // The device names the script reported, by key.
    QHash<QString, QString> m_device_names;
    // The client's environment as the script reported it.
    QList<std::pair<QByteArray, QByteArray>> m_client_env;
    std::unique_ptr<QProcess> m_server;
    QString m_pactl;
    QString m_error;
    bool m_tool_missing = false;
    QList<int> m_tone_modules;
    std::vector<std::unique_ptr<QProcess>> m_tone_players;
    QList<std::pair<QByteArray, std::optional<QByteArray>>> m_saved_env;
};

// Starts `va` or ends the current test function: QSKIP when a program is missing on a machine
// outside CI, QFAIL otherwise.
#define VANTOREL_START_VIRTUAL_AUDIO(va)                                                           \
    do {                                                                                           \
        if (!(va).start()) {                                                                       \
            if ((va).tool_missing() && !VirtualAudio::must_not_skip())                             \
                QSKIP(qPrintable((va).error()));                                                   \
            QFAIL(qPrintable((va).error()));                                                       \
        }                                                                                          \
    } while (false)
