#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>

// An append-only file of raw 16-bit little-endian samples. The buffer is allocated when the file
// is opened; append() allocates nothing and goes to disk with a plain write only when the buffer
// is full or flush() is called. A write that fails is undone: the file is cut back to what it
// held before that write, so it never ends in half a sample or a partly written piece, and every
// later append fails.
class SpoolFile {
public:
    static constexpr std::size_t BUFFER_BYTES = 64 * 1024;

    ~SpoolFile();
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    // Creates the file exclusively, readable and writable by the owner only: anything already
    // at the name (a file, a hard link to someone's, a link, a folder) fails it, with errno
    // EEXIST, and stays as it is. nullptr with *error and errno set on failure.
    static std::unique_ptr<SpoolFile> create(const QString& path, QString* error);

    // Appends 16-bit samples as little-endian words. False when a write to disk failed (see
    // above); nothing of the failed write stays in the file.
    bool append(const int16_t* samples, std::size_t count) noexcept;
    // Appends raw bytes, kept whole: a piece never straddles a write to disk, so a failed write
    // leaves only whole pieces. count is at most BUFFER_BYTES.
    bool append_bytes(const unsigned char* bytes, std::size_t count) noexcept;
    // Hands the buffered samples to the system, so that they survive the end of this process.
    bool flush() noexcept;
    // Flushes and closes; later appends fail. False when the final write or the close failed.
    bool close() noexcept;

    // Drops what is buffered and fails the file, as a failed write does: for records that would
    // describe what another file failed to keep.
    void discard() noexcept;

    // True once someone deleted the file while it is open (a cleaner of the temporary folder):
    // what is appended from then on reaches no file that anyone could read.
    bool unlinked() const noexcept;
    // Makes a new file at new_path (as create() does), copies everything written so far into
    // it and goes on appending there; the old, deleted file is let go. False with *error when
    // that fails; the file then counts as failed like a failed write.
    bool move_to(const QString& new_path, QString* error);

    // Bytes that reached the file.
    std::uint64_t bytes_written() const noexcept { return m_written; }
    // The system's text for the first failure, empty while there was none.
    QString error_string() const;
    // The system's error number of the first failure, 0 while there was none.
    int error_number() const noexcept { return m_errno; }

private:
    SpoolFile() = default;
    void fail(int err) noexcept;

    int m_fd = -1;
    std::unique_ptr<unsigned char[]> m_buffer;
    std::size_t m_used = 0;
    std::uint64_t m_written = 0;
    int m_errno = 0;
};
