/*
 * Checks the texts that stand for choices in the settings record, builds and compares records, and
 * turns a "HH:MM" text into the moment a scheduled recording stops.
 */
#include "core/recording_settings.h"

#include "core/program_locations.h"

#include <QStringList>

bool is_stop_mode(const QString& mode)
{
    return mode == QLatin1String(STOP_MANUAL) || mode == QLatin1String(STOP_DURATION)
        || mode == QLatin1String(STOP_SCHEDULED);
}

bool is_language_choice(const QString& choice)
{
    return choice == QLatin1String(LANGUAGE_AUTO) || choice == QLatin1String(LANGUAGE_CHINESE)
        || choice == QLatin1String(LANGUAGE_ENGLISH);
}

RecordingSettings RecordingSettings::defaults()
{
    RecordingSettings s;
    // The other fields have their initial values from the struct. This call touches the disk, and
    // its exception passes through to the caller.
    s.save_path = get_default_save_path();
    return s;
}

bool RecordingSettings::operator==(const RecordingSettings& o) const
{
    // A field added to the record has to be added here by hand, or records that differ only in it
    // compare equal.
    return format == o.format && sample_rate == o.sample_rate && bitrate == o.bitrate
        && channels == o.channels && save_path == o.save_path && stop_mode == o.stop_mode
        && stop_duration == o.stop_duration && stop_time == o.stop_time
        && separate_tracks == o.separate_tracks && echo_cancel == o.echo_cancel
        && noise_suppress == o.noise_suppress && language == o.language
        && minimize_to_tray == o.minimize_to_tray && record_shortcut == o.record_shortcut
        && pause_shortcut == o.pause_shortcut;
}

QDateTime next_stop_deadline(const QDateTime& now, const QString& stop_time)
{
    const QStringList parts = stop_time.split(QLatin1Char(':'));
    if (parts.size() != 2)
        return {};
    bool ok_h = false;
    bool ok_m = false;
    const int hour = parts[0].trimmed().toInt(&ok_h);
    const int minute = parts[1].trimmed().toInt(&ok_m);
    // "24:00" and "12:60" are numbers but no times of day, and end here.
    if (!ok_h || !ok_m || !QTime::isValid(hour, minute, 0))
        return {};

    const QTime target(hour, minute, 0);
    for (int day = 0; day <= 1; ++day) {
        const QDate date = now.date().addDays(day);
        QDateTime candidate(date, target, now.timeSpec());
        // Inside a spring-forward gap the local time does not exist; the first minute that
        // does is when the clocks have jumped.
        for (int step = 1; !candidate.isValid() && step <= 24 * 60; ++step)
            candidate = QDateTime(date, target.addSecs(60 * step), now.timeSpec());
        // Strictly later: at 23:59:30 a stop time of 23:59 gives 23:59:00 today, which has passed,
        // so the second round gives tomorrow's.
        if (candidate.isValid() && candidate > now)
            return candidate;
    }
    return {};
}
