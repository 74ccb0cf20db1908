#include "engine/recording.h"

#include "core/file_io.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>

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
    // Without a computer-sound device there is no echo to take out. Decided from the devices
    // rather than from what their files hold, so that every save of the recording agrees.
    const auto references = static_cast<int>(std::count_if(
        tracks.begin(), tracks.end(), [](const RecordedTrack& t) { return t.computer_sound; }));
    const bool any_reference = references > 0;
    for (const RecordedTrack& t : tracks) {
        spools.push_back({ t.spool_path, t.channels, t.computer_sound,
            echo_cancel && any_reference && !t.computer_sound, noise_suppress && !t.computer_sound,
            references });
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
        placed[i].computer_sounds = spools[i].computer_sounds;
    }
    return placed;
}

namespace {

// Seconds a track without times may run past the mix (which ends with the shortest) before
// what it holds beyond counts as audio the saved file lacks: the devices' start-up differences.
constexpr double UNTIMED_SLACK_S = 2.0;

// The tracks as they were spooled, starting together. One that holds far more than the mix
// lasts keeps its spool file, which then holds audio the saved file does not.
std::vector<MixTrack> unplaced_tracks(const std::vector<RecordedTrack>& tracks, int sample_rate)
{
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
    if (sample_rate <= 0)
        return out;
    const std::int64_t mixed = mixed_frames(out, sample_rate);
    const auto slack = static_cast<std::int64_t>(UNTIMED_SLACK_S * sample_rate);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const RecordedTrack& t = tracks[i];
        const std::int64_t length = resampled_length(
            spool_frames(QFileInfo(t.spool_path).size(), t.channels), t.rate, sample_rate);
        if (mixed > 0 && length - mixed > slack)
            out[i].unplaced_frames = length - mixed - slack;
    }
    return out;
}

} // namespace

std::vector<MixTrack> Recording::mix_tracks() const
{
    if (timeline.valid()) {
        std::vector<MixTrack> placed = place_tracks(*this);
        if (!placed.empty())
            return placed;
    }
    return unplaced_tracks(tracks, sample_rate);
}

// Nothing is cached: each call builds the track list again, also when it comes through
// duration_seconds().
std::int64_t Recording::mix_frames() const { return mixed_frames(mix_tracks(), sample_rate); }

double Recording::duration_seconds() const
{
    // A default Recording has rate 0, which must not reach the division. The cast below keeps the
    // fraction: 66150 frames at 44100 give 1.5.
    if (sample_rate <= 0)
        return 0.0;
    return static_cast<double>(mix_frames()) / sample_rate;
}

std::optional<double> Recording::duration_seconds_within(const std::function<bool()>& give_up) const
{
    if (sample_rate <= 0)
        return 0.0;
    if (timeline.valid()) {
        bool gave_up = false;
        const std::vector<MixTrack> placed
            = place_tracks(placed_track_files(), sample_rate, timeline, give_up, &gave_up);
        if (gave_up)
            return std::nullopt;
        if (!placed.empty())
            return static_cast<double>(mixed_frames(placed, sample_rate)) / sample_rate;
    }
    return static_cast<double>(mixed_frames(unplaced_tracks(tracks, sample_rate), sample_rate))
        / sample_rate;
}

double Recording::longest_track_seconds() const
{
    double longest = 0.0;
    for (const RecordedTrack& t : tracks) {
        if (t.rate > 0)
            longest = std::max(longest,
                static_cast<double>(spool_frames(QFileInfo(t.spool_path).size(), t.channels))
                    / t.rate);
    }
    return longest;
}

bool remove_recording_file(const QString& path, QString* error)
{
    const FileOwner owner = recording_file_owner(path);
    // A foreign file and a failed removal both end in the error below.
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
    // The marker is listed without looking for it, since a missing file counts as removed.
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
        // Stops at the first failure, leaving the later paths in place; a repeated call passes
        // over those already gone.
        if (!remove_recording_file(p, error))
            return false;
    }
    return true;
}
