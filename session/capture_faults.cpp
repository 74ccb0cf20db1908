/*
 * Puts capture faults into words for the user, during a recording and after it, and tells
 * beforehand whether the folders allow a start. Each function builds its text from its arguments
 * alone and keeps no state, and the start check runs on a worker thread. An empty string means
 * there is nothing to report, and callers test for that.
 */
#include "session/capture_faults.h"

#include "engine/audio_recorder_thread.h"
#include "engine/capture_checks.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace {

// A save folder is made when the first file is saved; until then its nearest existing parent
// decides where the file will land.
QString existing_ancestor(const QString& folder)
{
    QFileInfo info(folder);
    QDir dir(info.absoluteFilePath());
    while (!dir.exists() && !dir.isRoot()) {
        if (!dir.cdUp())
            break;
    }
    return dir.absolutePath();
}

} // namespace

QString unopened_device_warning(const QString& name)
{
    return QCoreApplication::translate("CaptureFaults", "⚠ 设备 %1 无法打开，未录制此设备")
        .arg(name);
}

QString dropped_blocks_notice(const CaptureReport& report)
{
    QStringList lines;
    // A loss of 0.456 seconds reads 0.46; one under 0.005 still gets its line, as 0.00.
    for (const DroppedAudio& d : report.dropped) {
        // In seconds, which a user can weigh; a block count means nothing to anyone.
        if (d.blocks > 0)
            lines.append(QCoreApplication::translate(
                "CaptureFaults", "⚠ 部分音频丢失: 设备 %1 丢失约 %2 秒音频")
                             .arg(d.device, QString::number(d.seconds, 'f', 2)));
    }
    return lines.join(QLatin1Char('\n'));
}

QString capture_report_notice(const CaptureReport& report)
{
    QStringList lines;
    if (report.cut_short)
        lines.append(QCoreApplication::translate("CaptureFaults", "⚠ 录音被截断: %1")
                         .arg(report.cut_short_reason));
    for (const QString& name : report.unopened_devices)
        lines.append(unopened_device_warning(name));
    for (const QString& name : report.lost_devices)
        lines.append(QCoreApplication::translate(
            "CaptureFaults", "⚠ 设备 %1 在录音中断开，只保存了断开前的音频")
                         .arg(name));
    for (const QString& name : report.unresponsive_devices)
        lines.append(QCoreApplication::translate(
            "CaptureFaults", "⚠ 设备 %1 未响应停止请求，已保存此前录到的音频")
                         .arg(name));
    const QString drops = dropped_blocks_notice(report);
    // Joining no lines gives an empty string; appending that would leave a blank last line, or a
    // list that is no longer empty.
    if (!drops.isEmpty())
        lines.append(drops);
    return lines.join(QLatin1Char('\n'));
}

QString capture_start_refusal(const QString& temp_folder, const QString& save_folder)
{
    // The first problem found wins: each later check runs only while this is still empty.
    QString problem = spool_folder_problem(temp_folder);
    if (problem.isEmpty())
        problem = free_space_problem(
            temp_folder, QCoreApplication::translate("CaptureFaults", "临时文件夹"));
    // With a blank save folder, the temporary folder alone decides.
    if (problem.isEmpty() && !save_folder.trimmed().isEmpty())
        problem = free_space_problem(existing_ancestor(save_folder),
            QCoreApplication::translate("CaptureFaults", "保存文件夹"));
    // Empty has to stay empty, since _begin_capture takes other text as a refusal.
    return problem.isEmpty() ? QString() : recording_error_text(problem);
}
