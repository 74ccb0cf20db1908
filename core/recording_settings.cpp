#include "core/recording_settings.h"

#include "core/program_locations.h"

bool is_stop_mode(const QString& mode)
{
    return mode == QLatin1String(STOP_MANUAL) || mode == QLatin1String(STOP_DURATION)
        || mode == QLatin1String(STOP_SCHEDULED);
}

RecordingSettings RecordingSettings::defaults()
{
    RecordingSettings s;
    s.save_path = get_default_save_path();
    return s;
}

bool RecordingSettings::operator==(const RecordingSettings& o) const
{
    return format == o.format && sample_rate == o.sample_rate && bitrate == o.bitrate
        && channels == o.channels && save_path == o.save_path && stop_mode == o.stop_mode
        && stop_duration == o.stop_duration && stop_time == o.stop_time;
}
