#pragma once

#include <QDateTime>
#include <QString>

// How a recording ends, as the settings record and the settings store spell it.
inline constexpr char STOP_MANUAL[] = "manual";       // with the stop button
inline constexpr char STOP_DURATION[] = "duration";   // after stop_duration seconds
inline constexpr char STOP_SCHEDULED[] = "scheduled"; // at stop_time
// True for one of the three.
bool is_stop_mode(const QString& mode);

// The language of the window, as the settings record and the settings store spell it.
inline constexpr char LANGUAGE_AUTO[] = "auto";  // the system's user-interface language
inline constexpr char LANGUAGE_CHINESE[] = "zh"; // the program's own
inline constexpr char LANGUAGE_ENGLISH[] = "en";
// True for one of the three.
bool is_language_choice(const QString& choice);

// The global shortcuts' keys as first given, in Qt's portable spelling.
inline constexpr char DEFAULT_RECORD_SHORTCUT[] = "Ctrl+Alt+R"; // start, and stop when recording
inline constexpr char DEFAULT_PAUSE_SHORTCUT[] = "Ctrl+Alt+P";  // pause and resume
// The longest shortcut text the store reads back: four chords of every modifier and a long key
// name fit with room to spare.
inline constexpr int MAX_SHORTCUT_CHARS = 128;

// The first local instant after `now` whose time of day is `stop_time` ("HH:MM") at second 00:
// later today, else tomorrow. A time that is not "HH:MM" gives an invalid deadline (no stop).
// A time that a daylight-saving change skips on that day is met when the clocks jump past it.
QDateTime next_stop_deadline(const QDateTime& now, const QString& stop_time);

// The settings record. Held in memory only; every start begins with the defaults.
struct RecordingSettings {
    QString format = QStringLiteral("MP3 (.mp3)");
    int sample_rate = 48000;
    int bitrate = 192;
    int channels = 2;
    QString save_path;
    QString stop_mode = QLatin1String(STOP_MANUAL); // one of the STOP_ modes
    int stop_duration = 300;                        // seconds
    QString stop_time = QStringLiteral("23:59");    // "HH:MM", local time
    bool separate_tracks = false;                   // each source's own file beside the recording's
    // A microphone's track loses what it heard of the computer's sound, and its steady noise.
    bool echo_cancel = true;
    bool noise_suppress = false;
    QString language = QLatin1String(LANGUAGE_AUTO); // one of the LANGUAGE_ choices; read at start
    // The close button hides the window where the desktop has a tray; off, it closes as always.
    bool minimize_to_tray = false;
    // Keys that work while another program has the focus, in Qt's portable spelling
    // ("Ctrl+Alt+R"); empty when cleared.
    QString record_shortcut = QLatin1String(DEFAULT_RECORD_SHORTCUT);
    QString pause_shortcut = QLatin1String(DEFAULT_PAUSE_SHORTCUT);

    // The defaults; takes the default save folder, which creates it (and may throw).
    static RecordingSettings defaults();

    bool operator==(const RecordingSettings& o) const;
    bool operator!=(const RecordingSettings& o) const { return !(*this == o); }
};
