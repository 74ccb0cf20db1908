#include "engine/recording.h"

#include "core/file_io.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

const QString REPORTED_SUFFIX = QStringLiteral(".reported");

std::vector<PlacedTrackFiles> Recording::placed_track_files() const
{
    std::vector<PlacedTrackFiles> files;
    files.reserve(tracks.size());
    for (const RecordedTrack& t : tracks)
        files.push_back({ t.spool_path, t.timing_path, t.rate, t.lost, t.channels });
    return files;
}

TimelinePlacer::TimelinePlacer(const Recording& recording)
    : TimelinePlacer(
        recording.placed_track_files(), recording.sample_rate, recording.timeline.start_ns)
{
}

std::vector<PlacedMix::Spool> Recording::placed_spools() const
{
    std::vector<PlacedMix::Spool> spools;
    spools.reserve(tracks.size());
    for (const RecordedTrack& t : tracks) {
        spools.push_back({ t.spool_path, t.channels, t.computer_sound,
            echo_cancel && !t.computer_sound, noise_suppress && !t.computer_sound });
    }
    return spools;
}

std::vector<MixTrack> place_tracks(const Recording& recording)
{
    std::vector<MixTrack> placed
        = place_tracks(recording.placed_track_files(), recording.sample_rate, recording.timeline);
    const std::vector<PlacedMix::Spool> spools = recording.placed_spools();
    for (std::size_t i = 0; i < placed.size() && i < spools.size(); ++i) {
        placed[i].computer_sound = spools[i].computer_sound;
        placed[i].echo_cancel = spools[i].echo_cancel;
        placed[i].noise_suppress = spools[i].noise_suppress;
    }
    return placed;
}

std::vector<MixTrack> Recording::mix_tracks() const
{
    if (timeline.valid()) {
        std::vector<MixTrack> placed = place_tracks(*this);
        if (!placed.empty())
            return placed;
    }
    std::vector<MixTrack> out;
    out.reserve(tracks.size());
    for (const RecordedTrack& t : tracks) {
        MixTrack track;
        track.path = t.spool_path;
        track.rate = t.rate;
        track.channels = t.channels;
        track.ended_early = t.lost;
        out.push_back(std::move(track));
    }
    return out;
}

std::int64_t Recording::mix_frames() const { return mixed_frames(mix_tracks(), sample_rate); }

double Recording::duration_seconds() const
{
    if (sample_rate <= 0)
        return 0.0;
    return static_cast<double>(mix_frames()) / sample_rate;
}

bool remove_recording_file(const QString& path, QString* error)
{
    const FileOwner owner = recording_file_owner(path);
    if (owner == FileOwner::missing || (owner == FileOwner::own && QFile::remove(path)))
        return true;
    if (error)
        *error = QCoreApplication::translate("Recording", "无法删除: %1").arg(native_path(path));
    return false;
}

bool delete_recording_files(const Recording& recording, QString* error)
{
    QStringList paths;
    for (const RecordedTrack& t : recording.tracks) {
        paths.append(t.spool_path);
        if (!t.timing_path.isEmpty())
            paths.append(t.timing_path);
    }
    if (!recording.manifest_path.isEmpty())
        paths << recording.manifest_path << recording.manifest_path + REPORTED_SUFFIX;

    // A link or someone else's file at one of these names was not made by the recorder; then
    // nothing is deleted, so that the recording stays whole.
    QStringList kept;
    for (const QString& p : paths) {
        if (recording_file_owner(p) == FileOwner::foreign)
            kept.append(native_path(p));
    }
    if (!kept.isEmpty()) {
        if (error)
            *error = QCoreApplication::translate("Recording", "无法删除: %1")
                         .arg(kept.join(QStringLiteral(", ")));
        return false;
    }
    for (const QString& p : paths) {
        if (!remove_recording_file(p, error))
            return false;
    }
    return true;
}
