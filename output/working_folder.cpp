#include "output/working_folder.h"

#include "core/file_io.h"
#include "core/output_formats.h"
#include "core/program_locations.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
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

// The names a save gives the files in its working folder (file_target.cpp, recording_writer.cpp):
// its recording, its tracks, and Windows' hold.
bool is_work_file_name(const QString& name)
{
    static const QRegularExpression re([] {
        QStringList extensions;
        for (const OutputFormat& f : output_formats())
            extensions << QRegularExpression::escape(f.extension);
        return QStringLiteral("^(录音|音轨_[0-9]{1,4})\\.(%1)$")
            .arg(extensions.join(QLatin1Char('|')));
    }());
    return name == WORKING_FOLDER_HOLD || re.match(name).hasMatch();
}

// The working folders this user's saves made and have not removed, as "device inode" lines in
// the user's own state: the only folders the start-up clean-up may take for ours. Several
// programs of the user's may save at once; a lock file orders them, a mutex this program's
// threads.
const int MOST_RECORDED = 256;

QString made_record_path() { return QDir(state_dir()).filePath(QStringLiteral("working_folders")); }

std::mutex& made_record_mutex()
{
    static std::mutex m;
    return m;
}

std::vector<FileIdentity> read_made(const QString& path)
{
    std::vector<FileIdentity> ids;
    QFile file;
    QString error;
    if (!open_file_nofollow(file, path, &error))
        return ids;
    // A few lines of numbers; anything far larger is no record of ours.
    const QByteArray data = file.read(64 * 1024);
    for (const QByteArray& line : data.split('\n')) {
        const QList<QByteArray> parts = line.trimmed().split(' ');
        bool ok_dev = false;
        bool ok_ino = false;
        if (parts.size() != 2)
            continue;
        FileIdentity id { parts[0].toULongLong(&ok_dev), parts[1].toULongLong(&ok_ino) };
        if (ok_dev && ok_ino)
            ids.push_back(id);
    }
    return ids;
}

// Applies `change` to the record under its locks; false when it could not be written.
bool change_made(const std::function<void(std::vector<FileIdentity>&)>& change)
{
    const QString path = made_record_path();
    if (state_dir().isEmpty())
        return false;
    std::lock_guard<std::mutex> guard(made_record_mutex());
    QLockFile lock(path + QStringLiteral(".lock"));
    if (!lock.tryLock(5000))
        return false;
    std::vector<FileIdentity> ids = read_made(path);
    change(ids);
    // The oldest go first: a folder that long gone is no more to be found.
    if (ids.size() > static_cast<std::size_t>(MOST_RECORDED))
        ids.erase(ids.begin(), ids.end() - MOST_RECORDED);
    QByteArray data;
    for (const FileIdentity& id : ids)
        data += QByteArray::number(static_cast<qulonglong>(id.device)) + ' '
            + QByteArray::number(static_cast<qulonglong>(id.inode)) + '\n';
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size() && file.commit();
}

bool record_made(const FileIdentity& id)
{
    return change_made([&id](std::vector<FileIdentity>& ids) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    });
}

void forget_made(const FileIdentity& id)
{
    change_made([&id](std::vector<FileIdentity>& ids) {
        ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    });
}

bool was_made(const FileIdentity& id)
{
    std::lock_guard<std::mutex> guard(made_record_mutex());
    const std::vector<FileIdentity> ids = read_made(made_record_path());
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

QString random_part()
{
    static const char ALNUM[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString part;
    for (int i = 0; i < 6; ++i)
        part += QLatin1Char(ALNUM[QRandomGenerator::system()->bounded(62)]);
    return part;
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

// The folder holds what a save writes and nothing else: plain files of its names, each with no
// other name anywhere (a hard link to someone's file would lose them that file's name here).
bool holds_only_work_files(int fd)
{
    const int list_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
    if (!dir) {
        if (list_fd >= 0)
            ::close(list_fd);
        return false;
    }
    bool plain = true;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st { };
        plain = plain && is_work_file_name(QFile::decodeName(e->d_name))
            && ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
            && st.st_nlink == 1 && st.st_uid == ::geteuid();
    }
    ::closedir(dir);
    return plain;
}

// A folder as this program makes its working folders: this user's, owner-only.
bool private_folder(int fd, FileIdentity* id)
{
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()
        || (st.st_mode & 07777) != S_IRWXU)
        return false;
    id->device = static_cast<std::uint64_t>(st.st_dev);
    id->inode = static_cast<std::uint64_t>(st.st_ino);
    return true;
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
    const auto failed = [&](int err) {
        *error = QCoreApplication::translate("RecordingWriter", "无法创建工作文件夹 %1: %2")
                     .arg(native_path(save_folder), system_error_text(err));
        m_work.close();
        m_private.close();
        m_save.close();
        return false;
    };
    if (!m_save.open(save_folder))
        return failed(errno);
    // Where others can rename entries, they could swap even a folder of ours for another
    // between two of our steps: the work stays out of their reach until the publish.
    const auto use_private = [&]() {
        QString private_error;
        const QString own = private_temp_dir(temp_dir(), &private_error);
        if (own.isEmpty() || !m_private.open(own)) {
            *error = private_error.isEmpty() ? system_error_text(errno) : private_error;
            m_save.close();
            return false;
        }
        return true;
    };
    if (others_can_rename_in(m_save) && !use_private())
        return false;
    // A name someone else took first is given up for another.
    QString name;
    for (int attempt = 0;; ++attempt) {
        const OpenFolder& parent = m_private.is_open() ? m_private : m_save;
        name = QStringLiteral("%1%2_%3").arg(WORK_PREFIX, stamp, random_part());
        if (parent.make_private(name, &m_work))
            break;
        // A folder the save folder's file system cannot keep to us alone (modes it does not
        // store): the work is done in our own folder instead.
        if (errno == EPERM && !m_private.is_open()) {
            if (!use_private())
                return false;
            continue;
        }
        if (errno != EEXIST || attempt == 100)
            return failed(errno);
    }
    m_name = name;
    m_identity = m_work.identity();
#ifdef Q_OS_WIN
    m_hold = hold_working_folder(m_work.path());
#else
    // The lock rides on the folder's own descriptor, and goes with it.
    if (try_lock_fd(m_work.fd()))
        m_hold = m_work.fd();
#endif
    // Unrecorded, the clean-up at a later start would never take it for ours.
    if (!record_made(m_identity))
        qWarning("The working folder %s could not be recorded; should this program end before "
                 "it is removed, it stays",
            qUtf8Printable(native_path(m_work.path())));
    return true;
}

bool WorkingFolder::exists() const { return m_work.is_open(); }

QString WorkingFolder::path() const { return m_work.path(); }

QString WorkingFolder::file_path(const QString& name) const
{
    return m_work.is_open() ? m_work.file_path(name) : QString();
}

int WorkingFolder::create_file(const QString& name, QString* error) const
{
    const int fd = m_work.is_open() ? m_work.create_file(name, false) : -1;
    if (fd < 0 && error)
        *error = QCoreApplication::translate("RecordingWriter", "无法创建文件 %1: %2")
                     .arg(native_path(file_path(name)),
                         system_error_text(m_work.is_open() ? errno : EBADF));
    return fd;
}

bool WorkingFolder::remove()
{
    if (!m_work.is_open())
        return true;
    const QString where = native_path(m_work.path());
    if (m_keep) {
        let_go();
        qWarning("The working folder %s is left for the clean-up at the next start: a child "
                 "process that would not end may still write into it",
            qUtf8Printable(where));
        return false;
    }
    bool gone = false;
#if defined(Q_OS_UNIX)
    // Through the folder as it was made, held until it is gone so that another start's
    // clean-up keeps away, and at its name only while that still names it.
    gone = remove_open_folder(
        (m_private.is_open() ? m_private : m_save).fd(), QFile::encodeName(m_name), m_work.fd());
#else
    // Its hold is a file inside it, which cannot be deleted while open; the folder's own
    // handle keeps it from being removed.
    if (m_hold >= 0)
        close_fd(m_hold);
    m_hold = -1;
    const QString parent = m_save.path();
    m_work.close();
    gone = remove_plain_folder(QDir(parent), m_name);
#endif
    if (gone)
        forget_made(m_identity);
    let_go();
    if (!gone)
        qWarning("The working folder %s could not be removed; the clean-up at the next start "
                 "removes what a save left in it",
            qUtf8Printable(where));
    return gone;
}

void WorkingFolder::let_go()
{
#ifdef Q_OS_WIN
    if (m_hold >= 0)
        close_fd(m_hold);
#endif
    m_hold = -1;
    m_work.close();
    m_private.close();
    m_save.close();
    m_name.clear();
    m_identity = FileIdentity();
    m_keep = false;
}

QStringList remove_stale_working_files(const QString& folder)
{
    QStringList removed;
#if defined(Q_OS_UNIX)
    // Saves into shared save folders work in the private temporary folders.
    const QStringList private_folders = private_temp_dirs(temp_dir());
    if (!private_folders.contains(folder)) {
        for (const QString& own : private_folders)
            removed += remove_stale_working_files(own);
    }
    const int dir_fd = open_folder_fd(folder);
    if (dir_fd < 0)
        return removed;
    const QStringList names = QDir(folder).entryList(
        { QStringLiteral(".录音_*") }, QDir::Dirs | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (!work_name().match(name).hasMatch())
            continue;
        const QByteArray native = QFile::encodeName(name);
        const int fd = open_unheld(dir_fd, native, true);
        if (fd < 0)
            continue;
        FileIdentity id;
        const bool ours = private_folder(fd, &id) && was_made(id) && holds_only_work_files(fd);
        const bool gone = ours && remove_open_folder(dir_fd, native, fd);
        ::close(fd);
        if (gone) {
            forget_made(id);
            removed << QDir(folder).filePath(name);
        }
    }
    ::close(dir_fd);
#else
    // A working folder whose hold can be deleted is no running save's.
    const QDir dir(folder);
    const QStringList folders
        = dir.entryList({ QStringLiteral(".录音_*") }, QDir::Dirs | QDir::Hidden | QDir::System);
    for (const QString& name : folders) {
        const QString path = dir.filePath(name);
        if (!work_name().match(name).hasMatch() || is_link(QFileInfo(path)))
            continue;
        OpenFolder parent;
        OpenFolder work;
        if (!parent.open(folder) || !work.open_in(parent, name))
            continue;
        const FileIdentity id = work.identity();
        work.close();
        if (!was_made(id))
            continue;
        const QDir inside(path);
        const QStringList entries = inside.entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        if (!std::all_of(entries.begin(), entries.end(), is_work_file_name))
            continue;
        const QString hold = inside.filePath(WORKING_FOLDER_HOLD);
        if (QFileInfo::exists(hold) && !QFile::remove(hold))
            continue;
        if (remove_plain_folder(dir, name)) {
            forget_made(id);
            removed << path;
        }
    }
#endif
    return removed;
}
