#pragma once

#include <QString>

// The settings record. Held in memory only; every start begins with the defaults.
struct RecordingSettings {
    QString format = QStringLiteral("MP3 (.mp3)");
    int sample_rate = 48000;
    int bitrate = 192;
    int channels = 2;
    QString save_path;
    QString stop_mode = QStringLiteral("manual"); // "manual", "duration" or "scheduled"
    int stop_duration = 300;                      // seconds
    QString stop_time = QStringLiteral("23:59");  // "HH:MM", local time

    // The defaults; takes the default save folder, which creates it (and may throw).
    static RecordingSettings defaults();

    bool operator==(const RecordingSettings& o) const;
    bool operator!=(const RecordingSettings& o) const { return !(*this == o); }
};
