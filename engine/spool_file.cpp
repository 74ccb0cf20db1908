/*
 * Collects samples and raw records in a fixed memory buffer and writes them to a private file in
 * large pieces. Both append calls fill the buffer and hand it to flush(), which alone advances
 * m_written, so that count is the length of the last complete state on disk. The first error is
 * kept in m_errno and is final: from then on appending, flushing and moving are refused, and only
 * closing still does work.
 */
#include "engine/spool_file.h"

#include "core/file_io.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QtGlobal>

#include <cerrno>
#include <cstring>
#include <new>

// The result of close() is lost here, so a caller that must know whether the last write succeeded
// calls close() first.
SpoolFile::~SpoolFile() { close(); }

std::unique_ptr<SpoolFile> SpoolFile::create(const QString& path, QString* error)
{
    // Allocated before the file is opened, so running out of memory leaves no empty file behind.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[BUFFER_BYTES]);
    if (!buffer) {
        if (error)
            *error = QCoreApplication::translate("SpoolFile", "无法创建临时文件 %1: 内存不足")
                         .arg(QDir::toNativeSeparators(path));
        return nullptr;
    }
    const int fd = open_private_file(path, PrivateFile::Exclusive);
    if (fd < 0) {
        const int err = errno;
        if (error) {
            *error = QCoreApplication::translate("SpoolFile", "无法创建临时文件 %1: %2")
                         .arg(QDir::toNativeSeparators(path), system_error_text(err));
        }
        // Building the message may change errno, so the saved value is put back for the caller.
        errno = err;
        return nullptr;
    }
    std::unique_ptr<SpoolFile> file(new SpoolFile);
    file->m_fd = fd;
    file->m_buffer = std::move(buffer);
    return file;
}

bool SpoolFile::append(const int16_t* samples, std::size_t count) noexcept
{
    if (m_fd < 0 || m_errno != 0)
        return false;
    while (count > 0) {
        // Flushes once not even one sample fits. After raw bytes m_used may be odd: at 65533 of
        // 65536 the 3 free bytes take one sample, and at 65535 the buffer is flushed first.
        if (m_used + 2 > BUFFER_BYTES && !flush())
            return false;
        std::size_t n = (BUFFER_BYTES - m_used) / 2;
        if (n > count)
            n = count;
        unsigned char* dst = m_buffer.get() + m_used;
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
        std::memcpy(dst, samples, n * 2);
#else
        for (std::size_t i = 0; i < n; ++i) {
            const auto word = static_cast<uint16_t>(samples[i]);
            dst[2 * i] = static_cast<unsigned char>(word & 0xFF);
            dst[2 * i + 1] = static_cast<unsigned char>(word >> 8);
        }
#endif
        m_used += n * 2;
        samples += n;
        count -= n;
    }
    return true;
}

bool SpoolFile::append_bytes(const unsigned char* bytes, std::size_t count) noexcept
{
    if (m_fd < 0 || m_errno != 0 || count > BUFFER_BYTES)
        return false;
    // With 65000 bytes buffered, a piece of 1000 would end at 66000, so the buffer goes out first
    // and the piece starts the next one.
    if (m_used + count > BUFFER_BYTES && !flush())
        return false;
    std::memcpy(m_buffer.get() + m_used, bytes, count);
    m_used += count;
    return true;
}

bool SpoolFile::flush() noexcept
{
    if (m_fd < 0 || m_errno != 0)
        return false;
    std::size_t done = 0;
    while (done < m_used) {
        const long n = write_fd(m_fd, m_buffer.get() + done, m_used - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A full disk often takes part of a write before refusing the rest; that part is
            // cut off again, so the file holds whole pieces only and a reader never counts a
            // half-written one.
            const int err = n < 0 ? errno : ENOSPC;
            // m_written has not moved yet, so it still marks where this flush began. The error was
            // saved beforehand because this call may change errno.
            truncate_fd(m_fd, m_written);
            fail(err);
            return false;
        }
    }
    m_written += m_used;
    m_used = 0;
    return true;
}

void SpoolFile::fail(int err) noexcept
{
    // A later error never replaces the first, and 0 becomes EIO because 0 in m_errno means no
    // failure.
    if (m_errno == 0)
        m_errno = err != 0 ? err : EIO;
    m_used = 0;
}

QString SpoolFile::error_string() const
{
    return m_errno == 0 ? QString() : system_error_text(m_errno);
}

bool SpoolFile::close() noexcept
{
    if (m_fd < 0)
        return m_errno == 0;
    // After a failure nothing more is written, but the descriptor is still closed below.
    const bool flushed = m_errno == 0 && flush();
    const bool closed = close_fd(m_fd) == 0;
    if (!closed)
        fail(errno);
    m_fd = -1;
    m_used = 0;
    return flushed && closed;
}

void SpoolFile::discard() noexcept { fail(ECANCELED); }

bool SpoolFile::unlinked() const noexcept { return m_fd >= 0 && fd_unlinked(m_fd); }

bool SpoolFile::move_to(const QString& new_path, QString* error)
{
    const auto failed = [&](int err) {
        fail(err);
        if (error)
            *error = QCoreApplication::translate("SpoolFile", "无法重建录音临时文件 %1: %2")
                         .arg(QDir::toNativeSeparators(new_path), system_error_text(err));
        return false;
    };
    if (m_fd < 0 || m_errno != 0)
        return failed(m_errno != 0 ? m_errno : EBADF);
    // Empties the buffer first, so that m_written covers everything the copy must carry over.
    if (!flush())
        return failed(m_errno);
    // Whatever lies at the new name (someone's planted file or link) is removed, never written
    // through.
    const int fd = open_private_file(new_path, PrivateFile::Replace);
    if (fd < 0)
        return failed(errno);
    if (!copy_fd(m_fd, fd, m_written)) {
        const int err = errno;
        close_fd(fd);
        QFile::remove(new_path);
        return failed(err);
    }
    // The old descriptor is given up only after the whole copy succeeded; m_written stays valid
    // because the new file has the same length.
    close_fd(m_fd);
    m_fd = fd;
    return true;
}
