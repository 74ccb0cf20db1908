#include "engine/spool_file.h"

#include <QDir>
#include <QFile>
#include <QtGlobal>

#include <cerrno>
#include <cstring>
#include <new>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
int open_spool(const QString& path)
{
    // Only the owner's read/write bits exist on Windows; the folder's ACL decides the rest.
    // _wsopen_s rather than _wopen, which MSVC flags as deprecated (an error under /WX); it
    // sets errno as well as returning it, and -1 in fd on failure.
    int fd = -1;
    const errno_t err = _wsopen_s(&fd, reinterpret_cast<const wchar_t*>(path.utf16()),
        _O_BINARY | _O_CREAT | _O_TRUNC | _O_WRONLY | _O_NOINHERIT, _SH_DENYNO,
        _S_IREAD | _S_IWRITE);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return fd;
}

long write_some(int fd, const unsigned char* data, std::size_t size)
{
    return _write(fd, data, static_cast<unsigned int>(size));
}

int close_fd(int fd) { return _close(fd); }

int truncate_fd(int fd, std::uint64_t size)
{
    return _chsize_s(fd, static_cast<__int64>(size)) == 0 ? 0 : -1;
}
#else
int open_spool(const QString& path)
{
    // The temporary folder is shared: a link planted at our name must not redirect the
    // recording into someone else's file.
    const int fd = ::open(QFile::encodeName(path).constData(),
        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    // O_CREAT leaves the mode of a file that was already there alone.
    if (fd >= 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

long write_some(int fd, const unsigned char* data, std::size_t size)
{
    return static_cast<long>(::write(fd, data, size));
}

int close_fd(int fd) { return ::close(fd); }

int truncate_fd(int fd, std::uint64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)); }
#endif

QString error_text(int err)
{
#ifdef _WIN32
    // strerror is flagged as unsafe by MSVC; strerror_s gives the same text.
    char buf[256] = {};
    strerror_s(buf, sizeof buf, err);
    return QString::fromLocal8Bit(buf);
#else
    return QString::fromLocal8Bit(std::strerror(err));
#endif
}

} // namespace

SpoolFile::~SpoolFile() { close(); }

std::unique_ptr<SpoolFile> SpoolFile::create(const QString& path, QString* error)
{
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[BUFFER_BYTES]);
    if (!buffer) {
        if (error)
            *error = QStringLiteral("无法创建临时文件 %1: 内存不足")
                         .arg(QDir::toNativeSeparators(path));
        return nullptr;
    }
    const int fd = open_spool(path);
    if (fd < 0) {
        const int err = errno;
        if (error) {
            *error = QStringLiteral("无法创建临时文件 %1: %2")
                         .arg(QDir::toNativeSeparators(path), error_text(err));
        }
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

bool SpoolFile::flush() noexcept
{
    if (m_fd < 0 || m_errno != 0)
        return false;
    std::size_t done = 0;
    while (done < m_used) {
        const long n = write_some(m_fd, m_buffer.get() + done, m_used - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A full disk often takes part of a write before refusing the rest; that part is
            // cut off again, so the file holds whole pieces only and a reader never counts a
            // half-written one.
            const int err = n < 0 ? errno : ENOSPC;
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
    if (m_errno == 0)
        m_errno = err != 0 ? err : EIO;
    m_used = 0;
}

QString SpoolFile::error_string() const { return m_errno == 0 ? QString() : error_text(m_errno); }

bool SpoolFile::close() noexcept
{
    if (m_fd < 0)
        return m_errno == 0;
    const bool flushed = m_errno == 0 && flush();
    const bool closed = close_fd(m_fd) == 0;
    if (!closed)
        fail(errno);
    m_fd = -1;
    m_used = 0;
    return flushed && closed;
}
