#pragma once

#include "app/pcm_buffer.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

// Turns a PCM buffer into the recording file in the save folder: WAV written directly, the
// other formats through FFmpeg from a temporary WAV file, and WAV when FFmpeg is missing.
// Knows nothing of widgets; the window reads its controls and reports the outcome.

struct SaveRequest {
    PcmBuffer pcm;
    int sample_rate = 48000;
    int channels = 1;       // 1 or 2
    QString format_key;     // "mp3", "wav", "flac", "wma" or "ogg"
    int bitrate_kbps = 192; // for mp3, wma and ogg
    QString save_folder;
    QDateTime local_time; // when the save began; names the file
};

struct SaveOutcome {
    enum class Kind { Saved, WavFallback, Failed };

    Kind kind = Kind::Failed;
    // The recording file; after a failure the WAV file kept in its place, if any.
    QString file_path;
    qint64 size = 0;
    // For Saved and WavFallback: the status line's text and style.
    QString status_text;
    QString status_style;
    // For Failed: what went wrong, and where the recording is if it was kept.
    QString error;
};

SaveOutcome save_recording(const SaveRequest& request);

// FFmpeg's arguments (after the program itself) for one format key.
QStringList ffmpeg_arguments(
    const QString& format_key, const QString& tmp_wav, const QString& out, int bitrate_kbps);

// bytes / 1024 with one decimal: 96044 -> "93.8".
QString size_kb_text(qint64 bytes);

// "录音_{stamp}.{ext}" in folder, or the first of "录音_{stamp}_2.{ext}", "_3", ... at which
// nothing exists yet (not even a dangling symbolic link).
QString free_recording_path(const QString& folder, const QString& stamp, const QString& ext);

// The temporary WAV file that FFmpeg reads.
QString temporary_wav_path();

// Time-outs of the FFmpeg probe (5 s) and of the transcoding (60 s); tests shorten them.
// 0 restores a default.
void set_ffmpeg_timeouts_override(int probe_ms, int transcode_ms);
