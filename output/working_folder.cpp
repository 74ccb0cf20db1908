#include "output/working_folder.h"

#include "core/file_io.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#if defined(Q_OS_UNIX)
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

void WorkingFolder::remove()
{
    // Let go of the folder first: on Windows its hold is a file inside it.
    if (m_hold >= 0)
        close_fd(m_hold);
    m_hold = -1;
    m_dir.reset(); // removes the folder and what is in it
}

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

} // namespace
#endif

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
        bool gone = false;
        if (still_named(dir_fd, native, fd)) {
            if (work) {
                // Only what a save puts there: plain entries, links removed as links.
                const QStringList inside
                    = QDir(QDir(folder).filePath(name))
                          .entryList(QDir::Files | QDir::Hidden | QDir::System);
                for (const QString& entry : inside)
                    ::unlinkat(fd, QFile::encodeName(entry).constData(), 0);
                gone = ::unlinkat(dir_fd, native.constData(), AT_REMOVEDIR) == 0;
            } else {
                gone = ::unlinkat(dir_fd, native.constData(), 0) == 0;
            }
        }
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
        if (!work_name().match(name).hasMatch() || QFileInfo(path).isSymLink())
            continue;
        const QDir work(path);
        const QString hold = work.filePath(WORKING_FOLDER_HOLD);
        if (QFileInfo::exists(hold) && !QFile::remove(hold))
            continue;
        // Only what a save puts there: plain files; a link is removed as a link.
        for (const QString& entry : work.entryList(QDir::Files | QDir::Hidden | QDir::System))
            QFile::remove(work.filePath(entry));
        if (dir.rmdir(name))
            removed << path;
    }
#endif
    return removed;
}
