#pragma once

#include "core/pcm_buffer.h"
#include "engine/mixdown.h"
#include "engine/recording.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

// Turns a recording into the recording file in the save folder: WAV written directly, the
// other formats through FFmpeg from a WAV file written beside it, and WAV when FFmpeg is
// missing or fails. Knows nothing of widgets; the window reads its controls and reports the
// outcome. Safe to run on any thread.

// What a save makes of a recording, whatever its samples come from.
struct SaveChoices {
    int sample_rate = 48000;
    int channels = 1;       // 1 or 2
    QString format_key;     // "mp3", "wav", "flac", "wma" or "ogg"
    int bitrate_kbps = 192; // for mp3, wma and ogg
    QString save_folder;
    QDateTime local_time; // when the save began; names the file
    // How long FFmpeg may take to answer "-version", and to go without a progress report while
    // it encodes.
    int ffmpeg_probe_ms = 5000;
    int ffmpeg_stall_ms = 60000;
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
};

// Progress of a save, 0.0 .. 1.0; called on the saving thread.
using SaveProgress = std::function<void(double fraction)>;

SaveOutcome save_recording(const SaveRequest& request);

// Mixes the spool files into the save folder and makes the recording file from that. The spool
// files and the recording's manifest are removed only once a recording file of the expected
// length exists; after any other outcome they are all still there.
SaveOutcome save_spooled_recording(
    const SpoolSaveRequest& request, const SaveProgress& progress = {});

// Removes what saves cut off by a crash left in the save folder: hidden WAV files
// (".录音_*.wav.part") and working folders (".录音_{stamp}_XXXXXX"), this user's own only, and
// only when no running save holds them; never anything through a link, never anything else.
// The recording itself is still in its spool files, so nothing of it is lost. Returns what was
// removed.
QStringList remove_stale_working_files(const QString& folder);

// FFmpeg's arguments (after the program itself) for one format key.
QStringList ffmpeg_arguments(
    const QString& format_key, const QString& tmp_wav, const QString& out, int bitrate_kbps);

// Moves a finished file to the first free recording name with this extension in folder, never
// over anything already there nor through a link, and checks its size there; false with *error.
bool publish_recording_file(const QString& from, const QString& folder, const QString& stamp,
    const QString& ext, qint64 size, QString* dest, QString* error);

// "录音_{stamp}.{ext}" in folder, or the first of "录音_{stamp}_2.{ext}", "_3", ... at which
// nothing exists yet (not even a dangling symbolic link).
QString free_recording_path(const QString& folder, const QString& stamp, const QString& ext);

// The WAV file that FFmpeg reads: hidden, in the save folder, named after the recording
// (".录音_{stamp}.wav.part"), or with "_2", "_3", ... when that name is taken.
QString free_part_path(const QString& folder, const QString& stamp);
