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

// From this many data bytes on, a file is written as RF64: RIFF's size field holds 36 + data
// bytes in 32 bits and would overflow. Every writer takes the threshold as an argument, so that
// the RF64 form can be tried with small data.
constexpr std::uint64_t RF64_THRESHOLD = 0x100000000ULL - 36;

// The header for data_bytes bytes of interleaved 16-bit samples.
QByteArray wav_header(std::uint64_t data_bytes, int sample_rate, int channels,
    std::uint64_t rf64_from = RF64_THRESHOLD);

// Writes the header and the PCM buffer byte for byte, through a WavFileSink. False with *error
// naming the file.
bool write_wav_file(const QString& path, const PcmBuffer& pcm, int sample_rate, int channels,
    WavCreate mode, QString* error, std::uint64_t rf64_from = RF64_THRESHOLD);

// Streams a mixdown straight into a new WAV file: the header goes first (RF64 from the
// threshold on), the samples follow as they come, and finish() patches the sizes with what was
// actually written. The samples are written by a thread of the sink's own while the caller
// produces the next ones; a write failure shows at the next write() or at finish(). A new file
// is created exclusively, never through a link, with the permissions of any file the user saves
// (the process umask); a private one as WavCreate::PrivateReplace says.
class WavFileSink : public PcmSink {
public:
    WavFileSink(
        QString path, int sample_rate, int channels, std::uint64_t rf64_from = RF64_THRESHOLD);
    ~WavFileSink() override;

    // Creates the file; false with *error when it cannot be made. A new file (the default)
    // fails when anything exists at the path.
    bool create(QString* error, WavCreate mode = WavCreate::NewFile);
    // Writes into a file the caller created (and removes, after discard()), through fd, which
    // it takes over; false with *error.
    bool adopt(int fd, QString* error);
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
    std::uint64_t m_rf64_from;
    QFile m_file;
    bool m_adopted = false;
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
