#include "core/file_io.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#include <qt_windows.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#ifdef Q_OS_WIN

int open_private_file(const QString& path, PrivateFile how)
{
    int flags = _O_BINARY | _O_CREAT | _O_RDWR | _O_NOINHERIT;
    if (how == PrivateFile::Replace) {
        QFile::remove(path);
        flags |= _O_EXCL;
    } else {
        flags |= _O_TRUNC;
    }
    // Only the owner's read/write bits exist on Windows; the folder's ACL decides the rest.
    // _wsopen_s rather than _wopen, which MSVC flags as deprecated (an error under /WX); it
    // returns the error, and -1 in fd on failure.
    const QString native = QDir::toNativeSeparators(path);
    int fd = -1;
    const errno_t err = _wsopen_s(&fd, reinterpret_cast<const wchar_t*>(native.utf16()), flags,
        _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return fd;
}

long write_fd(int fd, const void* data, std::size_t size)
{
    return _write(fd, data, static_cast<unsigned int>(size));
}

int close_fd(int fd) { return _close(fd); }

bool truncate_fd(int fd, std::uint64_t size)
{
    const errno_t err = _chsize_s(fd, static_cast<__int64>(size));
    if (err != 0)
        errno = err;
    return err == 0;
}

bool fd_unlinked(int) { return false; }

int open_read_nofollow(const QString& path)
{
    const QString native = QDir::toNativeSeparators(path);
    int fd = -1;
    const errno_t err = _wsopen_s(&fd, reinterpret_cast<const wchar_t*>(native.utf16()),
        _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return fd;
}

bool try_lock_fd(int) { return true; }

int open_folder_fd(const QString&)
{
    errno = ENOSYS;
    return -1;
}

bool copy_fd(int, int, std::uint64_t)
{
    // Only needed for a file deleted while open, which Windows does not allow.
    errno = ENOSYS;
    return false;
}

bool flush_to_disk(const QString& path)
{
    // _commit needs a handle open for writing; _O_RDWR without _O_CREAT or _O_TRUNC leaves the
    // file as it is.
    const QString native = QDir::toNativeSeparators(path);
    int fd = -1;
    if (_wsopen_s(&fd, reinterpret_cast<const wchar_t*>(native.utf16()), _O_RDWR | _O_BINARY,
            _SH_DENYNO, 0)
        != 0)
        return false;
    const bool ok = _commit(fd) == 0;
    return _close(fd) == 0 && ok;
}

QString system_error_text(int err)
{
    // strerror is flagged as unsafe by MSVC; strerror_s gives the same text.
    char buf[256] = {};
    strerror_s(buf, sizeof buf, err);
    return QString::fromLocal8Bit(buf);
}

#else

int open_private_file(const QString& path, PrivateFile how)
{
    const QByteArray native = QFile::encodeName(path);
    int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    if (how == PrivateFile::Replace) {
        // unlink() removes a link itself, never its target.
        if (::unlink(native.constData()) != 0 && errno != ENOENT)
            return -1;
        flags |= O_EXCL;
    } else {
        flags |= O_TRUNC;
    }
    const int fd = ::open(native.constData(), flags, S_IRUSR | S_IWUSR);
    // O_CREAT leaves the mode of a file that was already there alone.
    if (fd >= 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

long write_fd(int fd, const void* data, std::size_t size)
{
    return static_cast<long>(::write(fd, data, size));
}

int close_fd(int fd) { return ::close(fd); }

bool truncate_fd(int fd, std::uint64_t size)
{
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

bool try_lock_fd(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

int open_read_nofollow(const QString& path)
{
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

int open_folder_fd(const QString& path)
{
    return ::open(
        QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool fd_unlinked(int fd)
{
    struct stat st { };
    return ::fstat(fd, &st) == 0 && st.st_nlink == 0;
}

bool copy_fd(int from, int to, std::uint64_t bytes)
{
    char buf[64 * 1024];
    std::uint64_t done = 0;
    while (done < bytes) {
        const std::size_t want
            = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, bytes - done));
        const ssize_t got = ::pread(from, buf, want, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO; // the file is shorter than it was said to be
            return false;
        }
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = ::write(to, buf + put, static_cast<std::size_t>(got - put));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n == 0)
                    errno = ENOSPC;
                return false;
            }
            put += n;
        }
        done += static_cast<std::uint64_t>(got);
    }
    return true;
}

bool flush_to_disk(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    const int dir = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    ok = ::fsync(dir) == 0 && ok;
    return ::close(dir) == 0 && ok;
}

QString system_error_text(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

#endif

QString native_path(const QString& path) { return QDir::toNativeSeparators(path); }

bool open_file_nofollow(QFile& file, const QString& path, QString* error)
{
    const int fd = open_read_nofollow(path);
    if (fd < 0) {
        *error = system_error_text(errno);
        return false;
    }
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        close_fd(fd);
        *error = file.errorString();
        return false;
    }
    return true;
}

const QString WORKING_FOLDER_HOLD = QStringLiteral(".held");

int hold_working_folder(const QString& path)
{
#ifdef Q_OS_WIN
    return open_private_file(QDir(path).filePath(WORKING_FOLDER_HOLD), PrivateFile::Replace);
#else
    const int fd = open_folder_fd(path);
    if (fd >= 0)
        try_lock_fd(fd);
    return fd;
#endif
}

bool rename_no_replace(const QString& from, const QString& to)
{
#ifdef Q_OS_WIN
    // MoveFileEx without MOVEFILE_REPLACE_EXISTING fails when the name is taken, atomically; and
    // without MOVEFILE_COPY_ALLOWED it never copies. Not QFile::rename: when its move fails it
    // copies the file over the name instead, so a save that lost the race for a name wrote over
    // the file of the save that won it.
    const QString source = QDir::toNativeSeparators(from);
    const QString target = QDir::toNativeSeparators(to);
    if (MoveFileExW(reinterpret_cast<LPCWSTR>(source.utf16()),
            reinterpret_cast<LPCWSTR>(target.utf16()), 0))
        return true;
    const DWORD error = GetLastError();
    errno = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? EEXIST : EIO;
    return false;
#else
    const QByteArray a = QFile::encodeName(from);
    const QByteArray b = QFile::encodeName(to);
#if defined(Q_OS_LINUX) && defined(SYS_renameat2)
    if (::syscall(SYS_renameat2, AT_FDCWD, a.constData(), AT_FDCWD, b.constData(),
            1u /* RENAME_NOREPLACE */)
        == 0)
        return true;
    // A file system that cannot do it says so; a taken name or any other failure is final.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return false;
#endif
    // A hard link fails when the name is taken; then the old name goes.
    if (::link(a.constData(), b.constData()) != 0)
        return false;
    ::unlink(a.constData());
    return true;
#endif
}
