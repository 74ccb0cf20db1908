#pragma once

#include "core/pcm_buffer.h"
#include "engine/mixdown.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

// 16-bit PCM WAV files: the canonical 44-byte RIFF header, or RF64 when the data is too large
// for the 32-bit size fields.

enum class WavCreate {
    // Fails when anything already exists at the path, so no earlier recording is overwritten.
    NewFile,
    // Replaces whatever is at the path without following a symbolic link planted there, and
    // creates the file readable and writable by the owner only.
    PrivateReplace,
};

// The header for data_bytes bytes of interleaved 16-bit samples.
QByteArray wav_header(std::uint64_t data_bytes, int sample_rate, int channels);

// Writes the header and the PCM buffer byte for byte. False with *error naming the file.
bool write_wav_file(const QString& path, const PcmBuffer& pcm, int sample_rate, int channels,
    WavCreate mode, QString* error);

// From this many data bytes on, the file is written as RF64: RIFF's 32-bit size would overflow.
// Tests lower it to cover that form with small data; 0 restores the default.
void set_rf64_threshold_override(std::uint64_t data_bytes);
std::uint64_t rf64_threshold();

// Streams a mixdown straight into a new WAV file: the header goes first (RF64 from the
// threshold on), the samples follow as they come, and finish() patches the sizes with what was
// actually written. The samples are written by a thread of the sink's own while the caller
// produces the next ones; a write failure shows at the next write() or at finish(). The file is
// created exclusively, never through a link, with the
// permissions of any file the user saves (the process umask).
class WavFileSink : public PcmSink {
public:
    WavFileSink(QString path, int sample_rate, int channels);
    ~WavFileSink() override;

    // Creates the file; false with *error when anything exists at the path or it cannot be made.
    bool create(QString* error);
    bool begin(std::uint64_t total_bytes, QString* error) override;
    bool write(const char* data, std::size_t bytes, QString* error) override;
    // Patches the header, flushes and closes; false with *error when any of it failed.
    bool finish(QString* error);
    // Closes and deletes the file, for a failure on the way.
    void discard();

    std::uint64_t data_bytes() const { return m_written; }
    std::uint64_t header_bytes() const { return m_header_bytes; }

private:
    void writer_loop();
    void stop_writer();

    QString m_path;
    int m_rate;
    int m_channels;
    QFile m_file;
    std::uint64_t m_written = 0; // handed over by write()
    std::uint64_t m_header_bytes = 0;
    bool m_rf64 = false;

    std::thread m_writer;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::vector<char>> m_queue;
    std::vector<std::vector<char>> m_spare;
    bool m_closing = false;
    std::atomic<bool> m_failed { false };
    QString m_error;
};
