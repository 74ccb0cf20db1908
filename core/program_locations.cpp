/*
 * Works out where the program's folders and the FFmpeg program are. A getter with an override
 * returns that text when it is not empty, and otherwise asks Qt or looks beside the executable.
 * Nothing is cached, so a changed override counts from the next call. The overrides are plain
 * globals without a lock, so they have to be set before other threads call the getters.
 */
#include "core/program_locations.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <stdexcept>

namespace {

QString resource_override;
QString home_override;
QString temp_override;
QString ffmpeg_override;
QString state_override;

QString native_ffmpeg_path()
{
    const QDir bin(QDir(base_dir()).filePath(QStringLiteral("bin")));
#ifdef Q_OS_WIN
    return bin.filePath(QStringLiteral("ffmpeg.exe"));
#else
    const QString bundled = bin.filePath(QStringLiteral("ffmpeg"));
    if (QFileInfo::exists(bundled))
        return bundled;
    const QString on_path = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    // With neither file found, the path beside the executable is returned, so the result is not
    // empty and an error can name a place.
    return on_path.isEmpty() ? bundled : on_path;
#endif
}

} // namespace

QString base_dir() { return QCoreApplication::applicationDirPath(); }

QString resource_dir() { return resource_override.isEmpty() ? base_dir() : resource_override; }

QString home_dir() { return home_override.isEmpty() ? QDir::homePath() : home_override; }

QString temp_dir()
{
    if (!temp_override.isEmpty())
        return temp_override;
    const QString temp = QDir::tempPath();
#ifndef Q_OS_WIN
    // Qt gives an empty path for a TMPDIR that does not exist (it resolves the folder's real
    // path); the folder the user named is the one to name, and the checks find it missing.
    if (temp.isEmpty())
        return QDir::cleanPath(qEnvironmentVariable("TMPDIR"));
#endif
    return temp;
}

QString FFMPEG() { return ffmpeg_override.isEmpty() ? native_ffmpeg_path() : ffmpeg_override; }

void set_resource_dir_override(const QString& path) { resource_override = path; }
void set_home_dir_override(const QString& path) { home_override = path; }
void set_temp_dir_override(const QString& path) { temp_override = path; }
void set_ffmpeg_override(const QString& path) { ffmpeg_override = path; }
void set_state_dir_override(const QString& path) { state_override = path; }

QString state_dir()
{
    const QString dir = state_override.isEmpty()
        ? QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
        : state_override;
    // Only a folder that is missing gets its rights set; one that exists keeps its own. An empty
    // path is passed through without touching the disk.
    if (!dir.isEmpty() && !QFileInfo(dir).isDir()) {
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    return dir;
}

QString get_default_save_path()
{
    const QDir home(home_dir());
    const QString zh_desktop = home.filePath(QStringLiteral("桌面"));
    // "Desktop" is not checked, since mkpath below makes the parents too.
    const QString desktop
        = QFileInfo(zh_desktop).isDir() ? zh_desktop : home.filePath(QStringLiteral("Desktop"));
    const QString save_path = QDir(desktop).filePath(QStringLiteral("录音文件"));
    // mkpath also succeeds when the folder is already there, so repeated calls do no harm.
    if (!QDir().mkpath(save_path)) {
        throw std::runtime_error(
            QCoreApplication::translate("ProgramLocations", "无法创建保存目录: %1")
                .arg(QDir::toNativeSeparators(save_path))
                .toStdString());
    }
    return QDir::toNativeSeparators(save_path);
}
