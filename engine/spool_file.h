#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>

// An append-only file of raw 16-bit little-endian samples written from an audio thread. The
// buffer is allocated when the file is opened; append() allocates nothing, takes no lock and
// calls no Qt API, and goes to disk with a plain write only when the buffer is full.
class SpoolFile {
public:
    static constexpr std::size_t BUFFER_BYTES = 64 * 1024;

    ~SpoolFile();
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    // Creates the file empty (or empties an existing one), readable and writable by the owner
    // only, refusing to follow a symbolic link at that name. nullptr with *error on failure.
    static std::unique_ptr<SpoolFile> create(const QString& path, QString* error);

    // Appends 16-bit samples as little-endian words. False when a write to disk failed; the
    // samples that did not fit are then dropped, and the file stays aligned to whole samples.
    bool append(const int16_t* samples, std::size_t count) noexcept;
    // Flushes and closes; later appends fail. False when the final write failed.
    bool close() noexcept;

private:
    SpoolFile() = default;
    bool flush() noexcept;

    int m_fd = -1;
    std::unique_ptr<unsigned char[]> m_buffer;
    std::size_t m_used = 0;
};
