#pragma once

#include "core/pcm_buffer.h"
#include "engine/mixdown.h"
#include "engine/recording.h"
#include "output/working_folder.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

// Turns a recording into the recording file in the save folder: WAV written directly, the
// other formats by FFmpeg fed the samples as they are mixed, and WAV when FFmpeg is missing or
// fails. Each save makes its file in a working folder of its own (working_folder.h) through a
// file target (file_target.h) and publishes it (recording_publisher.h); the live save
// (live_save.h) is the other producer that writes into the same pieces. Knows nothing of
// widgets; the window reads its controls and reports the outcome. Safe to run on any thread.

// What a save makes of a recording, whatever its samples come from.
struct SaveChoices {
    int sample_rate = 48000;
    int channels = 1;       // 1 or 2
    QString format_key;     // "mp3", "wav", "flac", "wma" or "ogg"
    int bitrate_kbps = 192; // for mp3, wma and ogg
    QString save_folder;
    QDateTime local_time; // when the save began; names the file
    // How long FFmpeg may take to answer "-version" (and to start), and to go without taking
    // samples or reporting progress while it encodes.
    int ffmpeg_probe_ms = 5000;
    int ffmpeg_stall_ms = 60000;
    // Beside the recording, each source's own file (track_stem() in recording_publisher.h).
    bool separate_tracks = false;
    // A microphone's track loses the computer's sound it heard, and its steady noise; the
    // recording carries these choices for its mix (Recording::echo_cancel).
    bool echo_cancel = true;
    bool noise_suppress = false;
};

// A recording already in memory.
struct SaveRequest : SaveChoices {
    PcmBuffer pcm;
};

// A finished recording still in its spool files, to be mixed straight into the save folder.
struct SpoolSaveRequest : SaveChoices {
    Recording recording;
};

// The save of a recording as it was made: its own format, channels, rate and bit rate (or
// fallback_bitrate_kbps where it names none), into folder at local_time.
SpoolSaveRequest spool_save_request(const Recording& recording, const QString& folder,
    const QDateTime& local_time, int fallback_bitrate_kbps);

// One source's own file beside the recording.
struct TrackSave {
    int index = 0;  // the track's place in the recording, from 0
    QString source; // its device's name
    // The saved file; empty when it could not be saved, and error says why.
    QString file_path;
    QString error;
    bool proven = false; // the file is on the disk itself: its spool file may go
    // FFmpeg failed for this track: it is the WAV file kept in its place, and error says why.
    bool kept_as_wav = false;
};

struct SaveOutcome {
    enum class Kind {
        Saved,
        WavFallback,    // FFmpeg is not available: saved as WAV
        WavNoAnswer,    // FFmpeg did not answer its probe in time: saved as WAV
        EncodeFailed,   // FFmpeg failed, the recording was kept as WAV (file_path)
        Failed,         // nothing could be kept in the save folder
        NothingRecorded // no device delivered a sample; nothing to save
    };

    Kind kind = Kind::Failed;
    // The recording file; after EncodeFailed the WAV kept in its place.
    QString file_path;
    qint64 size = 0;
    // For EncodeFailed and Failed: what went wrong, and where the recording is.
    QString error;
    // Failed with the spool files still in place: the save can be tried again elsewhere.
    bool spool_kept = false;
    // The file is on the disk itself, not only in the system's cache.
    bool proven = false;
    // With separate tracks: every source's own file, in the recording's order (only those the
    // save has seen to so far while it runs).
    std::vector<TrackSave> tracks {};
    int tracks_saved() const;
    // Devices whose timing file fell short of their spool file, or was of no use: their samples
    // went in the order they were recorded.
    QStringList timing_incomplete {};
    // Devices whose timing file said what their spool file and the recording's span cannot
    // hold: refused, their samples went in the order they were recorded.
    QStringList timing_refused {};
    // Spool files holding audio the saved file does not: they are kept, whatever else is proven.
    QStringList audio_left_in {};
};

// Progress of a save, 0.0 .. 1.0; called on the saving thread.
using SaveProgress = std::function<void(double fraction)>;

SaveOutcome save_recording(const SaveRequest& request);

// Mixes the spool files into the save folder and makes the recording file from that, and with
// separate tracks each source's own file beside it. The spool files and the recording's manifest
// are removed only once a recording file of the expected length exists, and every track's file;
// after any other outcome they are all still there.
SaveOutcome save_spooled_recording(
    const SpoolSaveRequest& request, const SaveProgress& progress = {});

// The name of track `index`'s file in a working folder while it is made (without extension).
QString track_work_name(std::size_t index);

// For a recording file already saved (outcome) by another producer: makes from the spool files
// the separate tracks it does not have yet, then removes the spool files and the manifest when
// the recording file and every track are proven. progress goes from `from` to 1.
void complete_spooled_save(const SpoolSaveRequest& request, SaveOutcome& outcome,
    const SaveProgress& progress = {}, double from = 0.0);
