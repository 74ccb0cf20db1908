/*
 * Decides whether a folder can take a recording, returning a translated text that tells the user
 * what is wrong, or an empty string when the check passes. The two checks are independent and keep
 * no state.
 */
#include "engine/capture_checks.h"

#include "core/file_io.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

#include <algorithm>

namespace {

// Rounds down, so one byte short of 200 MB shows as 199 and never as the required amount.
QString megabytes(qint64 bytes) { return QString::number(bytes / (1024 * 1024)); }

} // namespace

QString spool_folder_problem(const QString& folder)
{
    if (folder.trimmed().isEmpty())
        return QCoreApplication::translate(
            "CaptureChecks", "临时文件夹未设置，无法存放录音临时文件");
    if (QDir::isRelativePath(folder))
        return QCoreApplication::translate(
            "CaptureChecks", "临时文件夹 %1 不是绝对路径，无法存放录音临时文件")
            .arg(native_path(folder));
    const QFileInfo info(folder);
    // Asked before isDir, which is also false for a missing path and would give the wrong reason.
    if (!info.exists())
        return QCoreApplication::translate(
            "CaptureChecks", "临时文件夹 %1 不存在，无法存放录音临时文件")
            .arg(native_path(folder));
    if (!info.isDir())
        return QCoreApplication::translate(
            "CaptureChecks", "临时文件夹 %1 不是文件夹，无法存放录音临时文件")
            .arg(native_path(folder));
    if (!info.isWritable())
        return QCoreApplication::translate(
            "CaptureChecks", "临时文件夹 %1 不可写，无法存放录音临时文件")
            .arg(native_path(folder));
    return {};
}

QString free_space_problem(const QString& folder, const QString& what)
{
    QStorageInfo storage(folder);
    storage.refresh();
    if (!storage.isValid() || !storage.isReady())
        return QCoreApplication::translate("CaptureChecks", "无法读取%1 %2 的可用空间")
            .arg(what, native_path(folder));
    const qint64 available = storage.bytesAvailable();
    // A negative count must be caught before the cast, which would turn it into a huge unsigned
    // number and pass the test. The message shows it as 0.
    if (available < 0 || static_cast<std::uint64_t>(available) < MIN_FREE_BYTES) {
        return QCoreApplication::translate(
            "CaptureChecks", "%1 %2 的可用空间不足（剩余 %3 MB，至少需要 %4 MB）")
            .arg(what, native_path(folder), megabytes(std::max<qint64>(available, 0)),
                megabytes(static_cast<qint64>(MIN_FREE_BYTES)));
    }
    return {};
}
