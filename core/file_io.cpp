#include "core/file_io.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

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
    } else if (how == PrivateFile::Exclusive) {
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

int dup_fd(int fd) { return _dup(fd); }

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

bool copy_fd(int from, int to, std::uint64_t bytes)
{
    // A move across volumes; a file deleted while open, the other use, Windows does not allow.
    if (_lseeki64(from, 0, SEEK_SET) < 0)
        return false;
    char buf[64 * 1024];
    std::uint64_t done = 0;
    while (done < bytes) {
        const unsigned int want
            = static_cast<unsigned int>(std::min<std::uint64_t>(sizeof buf, bytes - done));
        const int got = _read(from, buf, want);
        if (got <= 0) {
            if (got == 0)
                errno = EIO;
            return false;
        }
        if (_write(to, buf, static_cast<unsigned int>(got)) != got) {
            errno = ENOSPC;
            return false;
        }
        done += static_cast<std::uint64_t>(got);
    }
    return true;
}

QString system_error_text(int err)
{
    // strerror is flagged as unsafe by MSVC; strerror_s gives the same text.
    char buf[256] = {};
    strerror_s(buf, sizeof buf, err);
    return QString::fromLocal8Bit(buf);
}

namespace {

std::wstring wide_path(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

bool is_reparse_point(HANDLE h)
{
    BY_HANDLE_FILE_INFORMATION info {};
    return !GetFileInformationByHandle(h, &info)
        || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Opens a folder so that nobody can rename or delete it while the handle is held, never
// through a reparse point when `own_entry`; INVALID_HANDLE_VALUE with errno set.
HANDLE open_folder_handle(const QString& path, bool own_entry)
{
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (own_entry ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    HANDLE h = CreateFileW(wide_path(path).c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = ENOENT;
        return h;
    }
    if (own_entry && is_reparse_point(h)) {
        CloseHandle(h);
        errno = ELOOP;
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

} // namespace

OpenFolder::~OpenFolder() { close(); }

OpenFolder::OpenFolder(OpenFolder&& other) noexcept
    : m_handle(other.m_handle)
    , m_path(std::move(other.m_path))
{
    other.m_handle = nullptr;
}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept
{
    if (this != &other) {
        close();
        m_handle = other.m_handle;
        m_path = std::move(other.m_path);
        other.m_handle = nullptr;
    }
    return *this;
}

bool OpenFolder::open(const QString& path)
{
    close();
    HANDLE h = open_folder_handle(path, false);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    m_handle = h;
    m_path = path;
    return true;
}

bool OpenFolder::open_in(const OpenFolder& parent, const QString& name)
{
    close();
    const QString path = parent.file_path(name);
    HANDLE h = open_folder_handle(path, true);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    m_handle = h;
    m_path = path;
    return true;
}

bool OpenFolder::make_private(const QString& name, OpenFolder* made) const
{
    // The user's own folders give their owner alone the rights to a new folder's files.
    if (!CreateDirectoryW(wide_path(file_path(name)).c_str(), nullptr)) {
        errno = GetLastError() == ERROR_ALREADY_EXISTS ? EEXIST : EACCES;
        return false;
    }
    return made->open_in(*this, name);
}

void OpenFolder::close()
{
    if (m_handle)
        CloseHandle(static_cast<HANDLE>(m_handle));
    m_handle = nullptr;
    m_path.clear();
}

bool OpenFolder::is_open() const { return m_handle != nullptr; }

FileIdentity OpenFolder::identity() const
{
    FileIdentity id;
    BY_HANDLE_FILE_INFORMATION info {};
    if (m_handle && GetFileInformationByHandle(static_cast<HANDLE>(m_handle), &info)) {
        id.device = info.dwVolumeSerialNumber;
        id.inode = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    }
    return id;
}

int OpenFolder::create_file(const QString& name, bool) const
{
    // CREATE_NEW fails at any entry of the name, a reparse point too, and never follows one.
    HANDLE h = CreateFileW(wide_path(file_path(name)).c_str(), GENERIC_READ | GENERIC_WRITE,
        // FFmpeg opens it again by its path, which needs the sharing of writes; the move
        // and the removal need the sharing of deletion.
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        errno = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? EEXIST : EACCES;
        return -1;
    }
    const int fd
        = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}

bool OpenFolder::remove_file(const QString& name) const
{
    // Opened as itself, never what a reparse point leads to, and marked for deletion through
    // the handle.
    HANDLE h = CreateFileW(wide_path(file_path(name)).c_str(), DELETE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = ENOENT;
        return false;
    }
    FILE_DISPOSITION_INFO info {};
    info.DeleteFile = TRUE;
    const bool ok = SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info);
    CloseHandle(h);
    if (!ok)
        errno = EACCES;
    return ok;
}

qint64 OpenFolder::file_size(const QString& name) const
{
    HANDLE h = CreateFileW(wide_path(file_path(name)).c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    LARGE_INTEGER size {};
    const bool ok = !is_reparse_point(h) && GetFileSizeEx(h, &size);
    CloseHandle(h);
    return ok ? static_cast<qint64>(size.QuadPart) : -1;
}

bool OpenFolder::sync() const { return m_handle != nullptr; }

bool move_no_replace(
    const OpenFolder& from_dir, const QString& from, const OpenFolder& to_dir, const QString& to)
{
    HANDLE h = CreateFileW(wide_path(from_dir.file_path(from)).c_str(), DELETE | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = ENOENT;
        return false;
    }
    if (is_reparse_point(h)) {
        CloseHandle(h);
        errno = ELOOP;
        return false;
    }
    // FILE_RENAME_INFO ends in the new name, of the length it says; ReplaceIfExists stays off,
    // so a taken name fails.
    const std::wstring target = wide_path(to_dir.file_path(to));
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, target.data(), target.size() * sizeof(wchar_t));
    const bool ok
        = SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size()));
    const DWORD error = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok)
        errno = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? EEXIST
            : error == ERROR_NOT_SAME_DEVICE                                ? EXDEV
                                                                            : EIO;
    return ok;
}

bool sync_fd(int fd) { return _commit(fd) == 0; }

bool fd_identity(int fd, FileIdentity* identity, qint64* size)
{
    const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    BY_HANDLE_FILE_INFORMATION info {};
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) {
        errno = EBADF;
        return false;
    }
    identity->device = info.dwVolumeSerialNumber;
    identity->inode = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    if (size)
        *size = static_cast<qint64>((std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    return true;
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
    } else if (how == PrivateFile::Exclusive) {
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

int dup_fd(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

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

QString system_error_text(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

OpenFolder::~OpenFolder() { close(); }

OpenFolder::OpenFolder(OpenFolder&& other) noexcept
    : m_fd(other.m_fd)
    , m_path(std::move(other.m_path))
{
    other.m_fd = -1;
}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept
{
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        m_path = std::move(other.m_path);
        other.m_fd = -1;
    }
    return *this;
}

bool OpenFolder::open(const QString& path)
{
    close();
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0)
        return false;
    m_path = path;
    return true;
}

bool OpenFolder::open_in(const OpenFolder& parent, const QString& name)
{
    close();
    m_fd = ::openat(parent.m_fd, QFile::encodeName(name).constData(),
        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_fd < 0)
        return false;
    m_path = parent.file_path(name);
    return true;
}

bool OpenFolder::make_private(const QString& name, OpenFolder* made) const
{
    const QByteArray native = QFile::encodeName(name);
    if (::mkdirat(m_fd, native.constData(), S_IRWXU) != 0)
        return false;
    OpenFolder opened;
    if (!opened.open_in(*this, name))
        return false;
    // Someone who can rename entries here may have put a folder of their own at the name
    // between the two calls: only ours, as we made it, is taken.
    // Where the umask or the mount left it wider, narrow it; what the file system keeps of that
    // is its own affair, as long as nobody else may write.
    ::fchmod(opened.m_fd, S_IRWXU);
    struct stat st { };
    if (::fstat(opened.m_fd, &st) != 0 || !is_owner_only_writable(st.st_uid, st.st_mode)) {
        // Ours but left open to others by the file system: not kept, lest it gather files
        // (an emptied folder only goes; someone else's is not ours to remove).
        if (st.st_uid == ::geteuid())
            ::unlinkat(m_fd, native.constData(), AT_REMOVEDIR);
        errno = EPERM;
        return false;
    }
    *made = std::move(opened);
    return true;
}

void OpenFolder::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_path.clear();
}

bool OpenFolder::is_open() const { return m_fd >= 0; }

FileIdentity OpenFolder::identity() const
{
    FileIdentity id;
    fd_identity(m_fd, &id);
    return id;
}

int OpenFolder::create_file(const QString& name, bool private_file) const
{
    return ::openat(m_fd, QFile::encodeName(name).constData(),
        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
        private_file ? S_IRUSR | S_IWUSR : 0666);
}

bool OpenFolder::remove_file(const QString& name) const
{
    return ::unlinkat(m_fd, QFile::encodeName(name).constData(), 0) == 0;
}

qint64 OpenFolder::file_size(const QString& name) const
{
    struct stat st { };
    if (::fstatat(m_fd, QFile::encodeName(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<qint64>(st.st_size);
}

bool OpenFolder::sync() const { return m_fd >= 0 && ::fsync(m_fd) == 0; }

bool move_no_replace(
    const OpenFolder& from_dir, const QString& from, const OpenFolder& to_dir, const QString& to)
{
    const QByteArray a = QFile::encodeName(from);
    const QByteArray b = QFile::encodeName(to);
#if defined(Q_OS_LINUX) && defined(SYS_renameat2)
    if (::syscall(SYS_renameat2, from_dir.fd(), a.constData(), to_dir.fd(), b.constData(),
            1u /* RENAME_NOREPLACE */)
        == 0)
        return true;
    // A file system that cannot do it says so; a taken name, another volume or any other
    // failure is final.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return false;
#endif
    // A hard link fails when the name is taken, and never follows one there; then the old
    // name goes.
    if (::linkat(from_dir.fd(), a.constData(), to_dir.fd(), b.constData(), 0) != 0)
        return false;
    // The file is at its new name either way; an old name left beside it would keep the
    // count of names above one, and the clean-up at a later start would never take that
    // folder for ours, so it is tried again and told.
    if (::unlinkat(from_dir.fd(), a.constData(), 0) != 0 && errno != ENOENT
        && ::unlinkat(from_dir.fd(), a.constData(), 0) != 0 && errno != ENOENT)
        qWarning("The old name %s of a moved file could not be removed: %s",
            qUtf8Printable(native_path(from_dir.file_path(from))),
            qUtf8Printable(system_error_text(errno)));
    return true;
}

bool sync_fd(int fd) { return ::fsync(fd) == 0; }

bool fd_identity(int fd, FileIdentity* identity, qint64* size)
{
    struct stat st { };
    if (::fstat(fd, &st) != 0)
        return false;
    identity->device = static_cast<std::uint64_t>(st.st_dev);
    identity->inode = static_cast<std::uint64_t>(st.st_ino);
    if (size)
        *size = static_cast<qint64>(st.st_size);
    return true;
}

#endif

QString native_path(const QString& path) { return QDir::toNativeSeparators(path); }

QString OpenFolder::file_path(const QString& name) const { return QDir(m_path).filePath(name); }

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

namespace {

#ifdef Q_OS_WIN
QString private_prefix() { return QStringLiteral("vantorel"); }
#else
QString private_prefix() { return QStringLiteral("vantorel-%1").arg(::geteuid()); }
#endif

// The folder at `path` is this user's own folder, for nobody else (never through a link).
bool is_private_folder(const QString& path)
{
#ifdef Q_OS_WIN
    const QFileInfo info(path);
#if QT_VERSION >= QT_VERSION_CHECK(5, 15, 0)
    if (info.isJunction())
        return false;
#endif
    return info.isDir() && !info.isSymLink();
#else
    // Asked of the folder itself, opened without following a link, not of whatever the name
    // leads to by the time it is looked up again.
    const int fd = ::open(
        QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st { };
    const bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
        && (st.st_mode & 077) == 0;
    ::close(fd);
    return ok;
#endif
}

} // namespace

QString private_temp_dir(const QString& temp, QString* error)
{
    const QDir dir(temp);
    const QString fixed = dir.filePath(private_prefix());
#ifdef Q_OS_WIN
    if (QDir().mkpath(fixed) && is_private_folder(fixed))
        return fixed;
#else
    if (::mkdir(QFile::encodeName(fixed).constData(), S_IRWXU) == 0 || errno == EEXIST) {
        if (is_private_folder(fixed))
            return fixed;
    }
    // Someone else holds the name: a folder of our own beside it, with a name nobody foresees,
    // made once and taken again while the name stays held.
    for (const QString& own : private_temp_dirs(temp)) {
        if (own != fixed)
            return own;
    }
    QByteArray pattern = QFile::encodeName(fixed + QStringLiteral("-XXXXXX"));
    if (::mkdtemp(pattern.data()))
        return QFile::decodeName(pattern);
#endif
    *error = QCoreApplication::translate("FileIo", "无法创建私有临时文件夹 %1: %2")
                 .arg(native_path(fixed), system_error_text(errno));
    return QString();
}

QStringList private_temp_dirs(const QString& temp)
{
    QStringList found;
    const QDir dir(temp);
    const QString prefix = private_prefix();
    const QStringList names = dir.entryList({ prefix, prefix + QStringLiteral("-??????") },
        QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        if (is_private_folder(dir.filePath(name)))
            found << dir.filePath(name);
    }
    return found;
}

bool is_owner_only_writable(unsigned owner, unsigned mode)
{
#ifdef Q_OS_WIN
    Q_UNUSED(owner);
    Q_UNUSED(mode);
    return true;
#else
    return owner == ::geteuid() && (mode & (S_IWGRP | S_IWOTH)) == 0;
#endif
}

bool others_can_rename_in(const OpenFolder& folder)
{
#ifdef Q_OS_WIN
    Q_UNUSED(folder);
    return false;
#else
    struct stat st { };
    if (!folder.is_open() || ::fstat(folder.fd(), &st) != 0)
        return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return true;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
#endif
}

bool others_can_rename_in(const QString& folder)
{
#ifdef Q_OS_WIN
    Q_UNUSED(folder);
    return false;
#else
    struct stat st { };
    if (folder.isEmpty() || ::stat(QFile::encodeName(folder).constData(), &st) != 0)
        return false;
    // The owner of a folder may rename anything in it, sticky bit or not.
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return true;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
#endif
}
