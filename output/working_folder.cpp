#include "output/working_folder.h"

#include "core/file_io.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <vector>

#if defined(Q_OS_UNIX)
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The names a save gives its working folder, and those of the hidden WAV files of older saves;
// the clean-up removes nothing else.
const QString WORK_PREFIX = QStringLiteral(".录音_");
const QRegularExpression& work_name()
{
    static const QRegularExpression re(
        QStringLiteral("^\\.录音_[0-9]{8}_[0-9]{6}_[A-Za-z0-9]{6}$"));
    return re;
}

} // namespace

QString recording_stamp(const QDateTime& local_time)
{
    return local_time.toString(QStringLiteral("yyyyMMdd_HHmmss"));
}

#if defined(Q_OS_UNIX)
namespace {

// Opens an entry of the folder without following a link, as this user's regular file or
// folder, and takes its lock: -1 unless it is ours and nobody holds it.
int open_unheld(int dir_fd, const QByteArray& name, bool folder)
{
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0);
    const int fd = ::openat(dir_fd, name.constData(), flags);
    if (fd < 0)
        return -1;
    struct stat st { };
    const bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()
        && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
    if (!ours || !try_lock_fd(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The name still names the entry that was opened (nobody swapped it in between).
bool still_named(int dir_fd, const QByteArray& name, int fd)
{
    struct stat at_name { };
    struct stat opened { };
    return ::fstatat(dir_fd, name.constData(), &at_name, AT_SYMLINK_NOFOLLOW) == 0
        && ::fstat(fd, &opened) == 0 && at_name.st_dev == opened.st_dev
        && at_name.st_ino == opened.st_ino;
}

// Removes the working folder open at fd, `name` in the folder open at parent_fd: what a save
// puts there (plain entries, a link as a link, never a folder inside), through fd, then the
// folder itself while its name still names the folder that was opened. Nothing is reached by
// its path, so a folder moved away and replaced by a link in the meantime loses only its own
// files, and the link and what it points to stay. True when it is gone.
bool remove_open_folder(int parent_fd, const QByteArray& name, int fd)
{
    // A descriptor of its own for the listing, which moves its offset.
    const int list_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
    if (!dir) {
        if (list_fd >= 0)
            ::close(list_fd);
        return false;
    }
    std::vector<QByteArray> entries;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            entries.emplace_back(e->d_name);
    }
    ::closedir(dir);
    // Without AT_REMOVEDIR a folder inside is refused, never emptied.
    for (const QByteArray& entry : entries)
        ::unlinkat(fd, entry.constData(), 0);
    return still_named(parent_fd, name, fd)
        && ::unlinkat(parent_fd, name.constData(), AT_REMOVEDIR) == 0;
}

} // namespace
#else
namespace {

bool is_link(const QFileInfo& info)
{
#if QT_VERSION >= QT_VERSION_CHECK(5, 15, 0)
    // A junction needs no rights to be made, and leads elsewhere as a link does.
    if (info.isJunction())
        return true;
#endif
    return info.isSymLink();
}

// Removes the working folder `name` in `parent`: what a save puts there (plain files, a link as
// a link), never a folder inside, and nothing when a link stands at the name. An open file
// cannot be deleted here, so nothing still being written goes. True when it is gone.
bool remove_plain_folder(const QDir& parent, const QString& name)
{
    const QFileInfo info(parent.filePath(name));
    if (!info.isDir() || is_link(info))
        return false;
    const QDir work(info.filePath());
    for (const QString& entry : work.entryList(QDir::Files | QDir::Hidden | QDir::System))
        QFile::remove(work.filePath(entry));
    return parent.rmdir(name);
}

} // namespace
#endif

WorkingFolder::WorkingFolder() = default;

WorkingFolder::~WorkingFolder() { remove(); }

bool WorkingFolder::create(const QString& save_folder, const QString& stamp, QString* error)
{
    remove();
    auto dir = std::make_unique<QTemporaryDir>(
        QDir(save_folder).filePath(QStringLiteral("%1%2_XXXXXX").arg(WORK_PREFIX, stamp)));
    if (!dir->isValid()) {
        *error = QCoreApplication::translate("RecordingWriter", "无法创建工作文件夹 %1: %2")
                     .arg(native_path(save_folder), dir->errorString());
        return false;
    }
    // Removed by remove() alone, which follows no link: QTemporaryDir would empty by its path
    // whatever stands there by then, and every folder inside it.
    dir->setAutoRemove(false);
    m_hold = hold_working_folder(dir->path());
    m_dir = std::move(dir);
    return true;
}

bool WorkingFolder::exists() const { return m_dir != nullptr; }

QString WorkingFolder::path() const { return m_dir ? m_dir->path() : QString(); }

QString WorkingFolder::file_path(const QString& name) const
{
    return m_dir ? m_dir->filePath(name) : QString();
}

bool WorkingFolder::remove()
{
    if (!m_dir)
        return true;
    const QFileInfo info(m_dir->path());
    if (m_keep) {
        let_go();
        qWarning("The working folder %s is left for the clean-up at the next start: a child "
                 "process that would not end may still write into it",
            qUtf8Printable(native_path(info.filePath())));
        return false;
    }
    bool gone = false;
#if defined(Q_OS_UNIX)
    // Through the folder as it was opened, held until it is gone so that another start's
    // clean-up keeps away; one that could not be held is opened now, never through a link.
    const int fd = m_hold >= 0 ? m_hold : open_folder_fd(info.filePath());
    const int parent_fd = fd < 0 ? -1
                                 : ::open(QFile::encodeName(info.absolutePath()).constData(),
                                     O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd >= 0) {
        gone = remove_open_folder(parent_fd, QFile::encodeName(info.fileName()), fd);
        ::close(parent_fd);
    }
    if (fd >= 0 && fd != m_hold)
        ::close(fd);
    // Nothing there any more: nothing to remove.
    if (fd < 0 && !info.exists() && !info.isSymLink())
        gone = true;
#else
    // Its hold is a file inside it, which cannot be deleted while open.
    if (m_hold >= 0)
        close_fd(m_hold);
    m_hold = -1;
    gone = remove_plain_folder(info.absoluteDir(), info.fileName());
#endif
    let_go();
    if (!gone)
        qWarning("The working folder %s could not be removed; the clean-up at the next start "
                 "removes what a save left in it",
            qUtf8Printable(native_path(info.filePath())));
    return gone;
}

void WorkingFolder::let_go()
{
    if (m_hold >= 0)
        close_fd(m_hold);
    m_hold = -1;
    m_dir.reset();
    m_keep = false;
}

QStringList remove_stale_working_files(const QString& folder)
{
    QStringList removed;
#if defined(Q_OS_UNIX)
    static const QRegularExpression part_name(
        QStringLiteral("^\\.录音_[0-9]{8}_[0-9]{6}(_[0-9]+)?\\.wav\\.part$"));
    const int dir_fd = open_folder_fd(folder);
    if (dir_fd < 0)
        return removed;
    const QStringList names = QDir(folder).entryList(
        { QStringLiteral(".录音_*") }, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        const bool part = part_name.match(name).hasMatch();
        const bool work = !part && work_name().match(name).hasMatch();
        if (!part && !work)
            continue;
        const QByteArray native = QFile::encodeName(name);
        const int fd = open_unheld(dir_fd, native, work);
        if (fd < 0)
            continue;
        const bool gone = work
            ? remove_open_folder(dir_fd, native, fd)
            : still_named(dir_fd, native, fd) && ::unlinkat(dir_fd, native.constData(), 0) == 0;
        ::close(fd);
        if (gone)
            removed << QDir(folder).filePath(name);
    }
    ::close(dir_fd);
#else
    // An open file cannot be deleted here, so a hidden WAV that can be is no running save's,
    // and a working folder whose hold can be deleted is no running save's either.
    const QDir dir(folder);
    const QStringList names = dir.entryList(
        { QStringLiteral(".录音_*.wav.part") }, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        const QString path = dir.filePath(name);
        if (!QFileInfo(path).isSymLink() && QFile::remove(path))
            removed << path;
    }
    const QStringList folders
        = dir.entryList({ QStringLiteral(".录音_*") }, QDir::Dirs | QDir::Hidden | QDir::System);
    for (const QString& name : folders) {
        const QString path = dir.filePath(name);
        if (!work_name().match(name).hasMatch() || is_link(QFileInfo(path)))
            continue;
        const QString hold = QDir(path).filePath(WORKING_FOLDER_HOLD);
        if (QFileInfo::exists(hold) && !QFile::remove(hold))
            continue;
        if (remove_plain_folder(dir, name))
            removed << path;
    }
#endif
    return removed;
}
