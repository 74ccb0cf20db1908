#include "output/recording_publisher.h"

#include "core/file_io.h"
#include "output/file_target.h"
#include "output/working_folder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QVector>

#include <QFile>

#include <cerrno>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace {

bool entry_exists(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Whether the entry `name` of the folder is the open file itself.
bool same_file_at(const OpenFolder& folder, const QString& name, int fd)
{
#ifdef Q_OS_WIN
    // An open file cannot be renamed over there, and nobody else may rename in our folders.
    (void)folder;
    (void)name;
    (void)fd;
    return true;
#else
    struct stat at { };
    struct stat opened { };
    return ::fstatat(folder.fd(), QFile::encodeName(name).constData(), &at, AT_SYMLINK_NOFOLLOW)
        == 0
        && ::fstat(fd, &opened) == 0 && at.st_dev == opened.st_dev && at.st_ino == opened.st_ino;
#endif
}

} // namespace

RecordingPublisher::RecordingPublisher(
    QString save_folder, QString stem, std::function<void()> on_proven)
    : m_folder(std::move(save_folder))
    , m_stem(std::move(stem))
    , m_on_proven(std::move(on_proven))
{
}

bool RecordingPublisher::publish(
    const WorkingFolder& work, const FileTarget& target, QString* dest, QString* error) const
{
    const OpenFolder& save = work.save_folder();
    const int fd = target.fd();
    FileIdentity id;
    qint64 size = -1;
    if (fd < 0 || !fd_identity(fd, &id, &size) || size != target.size()) {
        *error = QCoreApplication::translate("RecordingWriter", "文件大小不符: %1")
                     .arg(native_path(target.path()));
        return false;
    }
    // A free name can be taken between the look and the move (another save in the same
    // second), so the next one is tried then. The move never replaces what is at the name, nor
    // follows a link planted there.
    for (int attempt = 0; attempt < 100; ++attempt) {
        *dest = free_recording_path(save.path(), m_stem, target.extension());
        const QString name = QFileInfo(*dest).fileName();
        bool placed = move_no_replace(work.folder(), target.name(), save, name);
        int err = placed ? 0 : errno;
        if (!placed && err == EXDEV) {
            // Across volumes the file is copied whole into a hidden file of its own first, so
            // that nobody ever finds a part of it under the recording's name, and takes the
            // name within the save folder once it is on the disk.
            const QString part
                = QStringLiteral(".%1.%2.part").arg(name, QString::number(quint32(attempt), 16));
            const int copy = save.create_file(part, false);
            err = copy < 0 ? errno : 0;
            if (copy >= 0) {
                placed = copy_fd(fd, copy, static_cast<std::uint64_t>(size)) && sync_fd(copy);
                if (placed)
                    placed = move_no_replace(save, part, save, name);
                err = placed ? 0 : errno;
                // What took the name must be the copy itself, not something put in its place
                // meanwhile by someone who can rename entries here.
                if (placed && !same_file_at(save, name, copy)) {
                    placed = false;
                    err = EEXIST;
                    *error = QCoreApplication::translate("RecordingWriter", "文件大小不符: %1")
                                 .arg(native_path(save.file_path(name)));
                    close_fd(copy);
                    return false;
                }
                close_fd(copy);
                if (placed)
                    work.folder().remove_file(target.name());
                else
                    save.remove_file(part);
            }
        }
        if (placed) {
            // The saved file has the size it must have; once it is on the disk itself, not only
            // in the system's cache, its sources may go. A file that cannot be flushed keeps them.
            if (m_on_proven && sync_fd(fd) && save.sync())
                m_on_proven();
            return true;
        }
        if (err != EEXIST && !entry_exists(*dest)) {
            *error = system_error_text(err);
            return false;
        }
    }
    *error = QCoreApplication::translate("RecordingWriter", "没有可用的文件名");
    return false;
}

QString free_recording_path(const QString& folder, const QString& stem, const QString& ext)
{
    const QDir dir(folder);
    QString path = dir.filePath(QStringLiteral("%1.%2").arg(stem, ext));
    for (int i = 2; entry_exists(path); ++i)
        path = dir.filePath(QStringLiteral("%1_%2.%3").arg(stem).arg(i).arg(ext));
    return path;
}

QString recording_stem(const QString& stamp) { return QStringLiteral("录音_%1").arg(stamp); }

QString track_stem(const QString& recording_stem, int n, const QString& source)
{
    return QStringLiteral("%1_%2_%3").arg(recording_stem).arg(n).arg(safe_name_part(source));
}

QString safe_name_part(const QString& name)
{
    constexpr int MOST = 40;
    // Counted in characters, not in UTF-16 units: a character outside the first plane is never
    // cut in two.
    QVector<uint> chars = name.toUcs4();
    if (chars.size() > MOST)
        chars.resize(MOST);
    const auto unsafe = [](uint c) {
        return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)
            || (c < 0x80 && QStringLiteral("/\\:*?\"<>|").contains(QChar(c)));
    };
    for (uint& c : chars) {
        if (unsafe(c))
            c = '_';
    }
    // Windows drops trailing dots and spaces from a name, and leading ones hide a file here.
    for (int i = 0; i < chars.size() && (chars[i] == '.' || chars[i] == ' '); ++i)
        chars[i] = '_';
    for (int i = chars.size() - 1; i >= 0 && (chars[i] == '.' || chars[i] == ' '); --i)
        chars[i] = '_';
    const QString safe = QString::fromUcs4(chars.constData(), chars.size());
    return safe.isEmpty() ? QStringLiteral("_") : safe;
}
