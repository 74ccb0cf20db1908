/*
 * Turns the outcome of a save into the texts the window shows: one status line with its style, and
 * a list of warnings. Both functions only read the outcome and keep no state, so they can be
 * called again for the same save, as the window does for its tray message. The caller puts the
 * warnings below the line and then uses the warning style for the whole text.
 */
#include "ui/save_status.h"

#include "ui/status_styles.h"

#include <QCoreApplication>
#include <QFileInfo>

// Dividing by 1024.0 keeps the fraction: 1536 bytes give "1.5", where whole-number division would
// give 1.
QString size_kb_text(qint64 bytes) { return QString::number(bytes / 1024.0, 'f', 1); }

StatusLine saved_status_line(const SaveOutcome& outcome)
{
    const QString name = QFileInfo(outcome.file_path).fileName();
    const QString kb = size_kb_text(outcome.size);
    const int tracks = outcome.tracks_saved();
    if (tracks > 0) {
        // Here the number of tracks takes the place of the size, which this text leaves out.
        if (outcome.kind == SaveOutcome::Kind::Saved)
            return { QCoreApplication::translate("SaveStatus", "✓ 已保存: %1 (+%2 个单独音轨)")
                         .arg(name)
                         .arg(tracks),
                SAVED_STATUS_STYLE };
        // The WAV kept in the asked format's place says so first.
        const QString count
            = QCoreApplication::translate("SaveStatus", "(+%1 个单独音轨)").arg(tracks);
        // The function calls itself on a copy without tracks to get the plain line, size included.
        // It goes one level deep as long as tracks_saved() is 0 for an empty track list.
        StatusLine line = saved_status_line([&outcome] {
            SaveOutcome alone = outcome;
            alone.tracks.clear();
            return alone;
        }());
        // Failed and NothingRecorded give an empty line; it stays empty rather than become a bare
        // track count.
        if (!line.text.isEmpty())
            line.text += QLatin1Char(' ') + count;
        return line;
    }
    switch (outcome.kind) {
    case SaveOutcome::Kind::Saved:
        return { QCoreApplication::translate("SaveStatus", "✓ 已保存: %1 (%2 KB)").arg(name, kb),
            SAVED_STATUS_STYLE };
    case SaveOutcome::Kind::WavFallback:
        return { QCoreApplication::translate(
                     "SaveStatus", "⚠ ffmpeg未安装，已保存为WAV格式: %1 (%2 KB)")
                     .arg(name, kb),
            WARNING_STATUS_STYLE };
    case SaveOutcome::Kind::WavNoAnswer:
        return { QCoreApplication::translate(
                     "SaveStatus", "⚠ ffmpeg 无响应，已保存为WAV格式: %1 (%2 KB)")
                     .arg(name, kb),
            WARNING_STATUS_STYLE };
    case SaveOutcome::Kind::EncodeFailed:
        return { QCoreApplication::translate("SaveStatus", "⚠ 编码失败，已保存为WAV: %1 (%2 KB)")
                     .arg(name, kb),
            WARNING_STATUS_STYLE };
    case SaveOutcome::Kind::Failed:
    case SaveOutcome::Kind::NothingRecorded:
        break;
    }
    return {};
}

QStringList save_warning_lines(const SaveOutcome& outcome)
{
    QStringList lines;
    // Devices come first, then audio left behind, then tracks. A device named in both timing lists
    // gets a line from each.
    for (const QString& device : outcome.timing_incomplete)
        lines << QCoreApplication::translate(
            "SaveStatus", "⚠ 设备 %1 的计时记录不完整，已按录音顺序保存")
                     .arg(device);
    for (const QString& device : outcome.timing_refused)
        lines << QCoreApplication::translate(
            "SaveStatus", "⚠ 设备 %1 的时间信息无效，已按录音顺序保存")
                     .arg(device);
    // All the paths share one line, so several files left behind still make a single warning.
    if (!outcome.audio_left_in.isEmpty())
        lines << QCoreApplication::translate(
            "SaveStatus", "⚠ 部分录音未能写入文件，录音临时文件已保留: %1")
                     .arg(outcome.audio_left_in.join(QStringLiteral(", ")));
    for (const TrackSave& t : outcome.tracks) {
        // An empty path marks a track that was not saved and is tested first, so a track gives one
        // line at most and kept_as_wav counts only where a file exists.
        if (t.file_path.isEmpty())
            lines << QCoreApplication::translate(
                "SaveStatus", "⚠ 音轨 %1 保存失败: %2；录音临时文件已保留")
                         .arg(t.source, t.error);
        // Where the recording itself was encoded, its box says nothing of this track.
        else if (t.kept_as_wav && outcome.kind == SaveOutcome::Kind::Saved)
            lines << QCoreApplication::translate(
                "SaveStatus", "⚠ 音轨 %1 编码失败，已保存为WAV: %2")
                         .arg(t.source, QFileInfo(t.file_path).fileName());
    }
    return lines;
}
