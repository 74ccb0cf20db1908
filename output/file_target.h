#pragma once

#include "engine/mixdown.h"
#include "output/process_runner.h"
#include "output/wav_writer.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>

class WorkingFolder;

// The file a save makes in its working folder, in one of two forms: a WAV file written through
// the WAV sink, or FFmpeg encoding the samples it is fed through its standard input. Either way
// the producer writes 16-bit samples into it and finish() proves the result; the FFmpeg probe,
// the reading of FFmpeg's progress and the rule of when its file is complete live here and
// nowhere else. Used from one thread.

// FFmpeg's answer to "-version", which tells a missing or hanging FFmpeg from one that works.
ProcessResult probe_ffmpeg(const QString& ffmpeg, int probe_ms);

// FFmpeg's arguments (after the program itself) for one format key: raw samples at `rate` with
// `channels` on its standard input, progress reports on its standard output, the encoded file
// in the format's container at `out`.
QStringList ffmpeg_arguments(
    const QString& format_key, int rate, int channels, int bitrate_kbps, const QString& out);

class FileTarget : public PcmSink {
public:
    // A WAV file. When begin() announces the size, the header takes the RF64 form from
    // rf64_from bytes on; when it announces none (0: a file made while the samples still come)
    // the plain header is written, and a write that would take the data past what it can
    // describe is refused. `name` (without its extension) is the file's in the folder: one name
    // per target when several share a folder.
    // The folder must outlive the target.
    static std::unique_ptr<FileTarget> wav(WorkingFolder& folder, int sample_rate, int channels,
        std::uint64_t rf64_from = RF64_THRESHOLD, const QString& name = QStringLiteral("录音"));
    // FFmpeg making the format's file; it is started by begin(). It may take start_ms to start,
    // and go stall_ms without taking samples or reporting progress.
    static std::unique_ptr<FileTarget> encoder(WorkingFolder& folder, const QString& ffmpeg,
        const QString& format_key, int sample_rate, int channels, int bitrate_kbps, int start_ms,
        int stall_ms, const QString& name = QStringLiteral("录音"));

    ~FileTarget() override;
    FileTarget(const FileTarget&) = delete;
    FileTarget& operator=(const FileTarget&) = delete;

    // Creates the file in the working folder, exclusively and never through a link; FFmpeg
    // is given that very file (on Linux the descriptor itself, as /proc/self/fd/N, so that no
    // path anyone could swap leads it elsewhere; it stays a plain file, which FFmpeg seeks in
    // to finish its headers). begin() calls it when nobody did. False with *error.
    bool create(QString* error);
    // The first call writes the header or starts FFmpeg; later ones do nothing.
    bool begin(std::uint64_t total_bytes, QString* error) override;
    bool write(const char* data, std::size_t bytes, QString* error) override;

    // Ends the file and proves it; false with *error (why, in words for the user), and the file
    // removed. A WAV file must have the size of its header and what was written; FFmpeg must
    // end with 0, leave a file that is not empty, and have reported progress through at least
    // 99 % of the recording (what was announced or written, whichever is more): FFmpeg has been
    // seen to exit 0 with an empty or short file on a full disk.
    bool finish(QString* error);
    // Stops FFmpeg and removes the file, for a failure on the way. An FFmpeg that would not
    // end may still write into the file: the file stays then, and the folder is kept for the
    // start-up clean-up (WorkingFolder::keep_for_clean_up()).
    void discard();

    bool is_encoder() const { return m_encoder; }
    bool begun() const { return m_begun; }
    // A write or the start failed on the target's own side (FFmpeg ended or stalled, or the
    // disk), not the producer's.
    bool failed() const { return m_failed; }
    QString path() const { return m_path; }
    // The file's name in the working folder, and the descriptor it was created with (-1 before
    // create()); the publish moves and flushes it through these.
    QString name() const { return m_name; }
    int fd() const { return m_fd; }
    QString extension() const { return m_extension; }
    // After finish(): the size of the file.
    qint64 size() const { return m_size; }
    std::uint64_t data_bytes() const { return m_data_bytes; }
    // Seconds of the recording written into it so far, and announced by begin().
    double seconds_written() const { return seconds(m_data_bytes); }
    double seconds_announced() const { return seconds(m_announced); }
    // Seconds FFmpeg has reported encoded so far; on the writing thread only.
    double seconds_encoded() const { return m_reached_s; }

    // Called on the writing thread whenever FFmpeg reports it has got further, also while
    // finish() waits for it; set before begin().
    std::function<void()> on_encoded;

private:
    FileTarget() = default;
    double seconds(std::uint64_t bytes) const;
    // Ends FFmpeg if it still runs; false when it would not end.
    bool end_encoder();

    WorkingFolder* m_folder = nullptr;
    bool m_encoder = false;
    QString m_name;
    QString m_path;
    int m_fd = -1;
    QString m_format_key;
    int m_bitrate_kbps = 0;
    QString m_extension;
    int m_rate = 48000;
    int m_channels = 1;
    std::uint64_t m_rf64_from = RF64_THRESHOLD;
    bool m_begun = false;
    bool m_failed = false;
    std::uint64_t m_data_bytes = 0;
    std::uint64_t m_announced = 0;
    qint64 m_size = 0;

    std::unique_ptr<WavFileSink> m_wav;
    bool m_wav_sized = false; // begin() announced the size

    QString m_ffmpeg;
    QStringList m_arguments;
    ProcessLimits m_limits;
    std::unique_ptr<ProcessRunner> m_runner;
    ProcessResult m_start_result;
    bool m_child_left = false; // FFmpeg was still running after it was killed
    double m_reached_s = 0.0;
};
