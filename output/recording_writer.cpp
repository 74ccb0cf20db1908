#include "output/recording_writer.h"

#include "app/program_locations.h"
#include "output/process_runner.h"
#include "output/wav_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

constexpr int DEFAULT_PROBE_MS = 5000;
constexpr int DEFAULT_TRANSCODE_MS = 60000;
int probe_ms_override = 0;
int transcode_ms_override = 0;

const QString SAVED_STYLE = QStringLiteral("color: #38a169; font-size: 13px;");
const QString FALLBACK_STYLE = QStringLiteral("color: #dd6b20; font-size: 13px;");

QString native(const QString& path) { return QDir::toNativeSeparators(path); }

bool entry_exists(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

SaveOutcome failure(const QString& error, const QString& kept = {})
{
    SaveOutcome out;
    out.kind = SaveOutcome::Kind::Failed;
    out.error = error;
    out.file_path = kept;
    return out;
}

// A plain rename first; across volumes that fails, so copy and then delete the original.
// `to` is a free name, and neither way replaces anything that appears there meanwhile.
bool move_file(const QString& from, const QString& to, QString* error)
{
    if (QDir().rename(from, to))
        return true;
    QFile source(from);
    if (!source.copy(to)) {
        *error = source.errorString();
        return false;
    }
    QFile::remove(from);
    return true;
}

bool read_size(const QString& path, qint64* size)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return false;
    *size = info.size();
    return true;
}

// FFmpeg did not give us the file: the recording goes into the save folder as WAV instead.
SaveOutcome keep_wav(
    const QString& tmp, const QString& folder, const QString& stamp, const QString& reason)
{
    const QString dest = free_recording_path(folder, stamp, QStringLiteral("wav"));
    QString move_error;
    if (move_file(tmp, dest, &move_error)) {
        return failure(
            QStringLiteral("%1\n录音已保存为WAV文件: %2").arg(reason, native(dest)), dest);
    }
    return failure(QStringLiteral("%1\n临时WAV文件无法移入保存文件夹 (%2)，仍保留在: %3")
                       .arg(reason, move_error, native(tmp)),
        tmp);
}

SaveOutcome success(SaveOutcome::Kind kind, const QString& path)
{
    SaveOutcome out;
    if (!read_size(path, &out.size))
        return failure(QStringLiteral("无法读取文件大小: %1").arg(native(path)));
    out.kind = kind;
    out.file_path = path;
    const QString name = QFileInfo(path).fileName();
    const QString kb = size_kb_text(out.size);
    if (kind == SaveOutcome::Kind::Saved) {
        out.status_text = QStringLiteral("✓ 已保存: %1 (%2 KB)").arg(name, kb);
        out.status_style = SAVED_STYLE;
    } else {
        out.status_text
            = QStringLiteral("⚠ ffmpeg未安装，已保存为WAV格式: %1 (%2 KB)").arg(name, kb);
        out.status_style = FALLBACK_STYLE;
    }
    return out;
}

} // namespace

void set_ffmpeg_timeouts_override(int probe_ms, int transcode_ms)
{
    probe_ms_override = probe_ms;
    transcode_ms_override = transcode_ms;
}

QString temporary_wav_path() { return QDir(temp_dir()).filePath(QStringLiteral("tmp_record.wav")); }

QString size_kb_text(qint64 bytes) { return QString::number(bytes / 1024.0, 'f', 1); }

QString free_recording_path(const QString& folder, const QString& stamp, const QString& ext)
{
    const QDir dir(folder);
    const QString base = QStringLiteral("录音_%1").arg(stamp);
    QString path = dir.filePath(QStringLiteral("%1.%2").arg(base, ext));
    for (int i = 2; entry_exists(path); ++i)
        path = dir.filePath(QStringLiteral("%1_%2.%3").arg(base).arg(i).arg(ext));
    return path;
}

QStringList ffmpeg_arguments(
    const QString& format_key, const QString& tmp_wav, const QString& out, int bitrate_kbps)
{
    const QString bitrate = QStringLiteral("%1k").arg(bitrate_kbps);
    QStringList args { QStringLiteral("-y"), QStringLiteral("-i"), tmp_wav,
        QStringLiteral("-codec:a") };
    if (format_key == QLatin1String("flac")) {
        args << QStringLiteral("flac");
    } else {
        const QString codec = format_key == QLatin1String("wma") ? QStringLiteral("wmav2")
            : format_key == QLatin1String("ogg")                 ? QStringLiteral("libvorbis")
                                                                 : QStringLiteral("libmp3lame");
        args << codec << QStringLiteral("-b:a") << bitrate;
    }
    args << out;
    return args;
}

SaveOutcome save_recording(const SaveRequest& request)
{
    static const QStringList KEYS { QStringLiteral("mp3"), QStringLiteral("wav"),
        QStringLiteral("flac"), QStringLiteral("wma"), QStringLiteral("ogg") };
    if (!KEYS.contains(request.format_key))
        return failure(QStringLiteral("未知的格式: %1").arg(request.format_key));

    const QString folder = request.save_folder;
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return failure(QStringLiteral("无法创建保存文件夹: %1").arg(native(folder)));

    const QString stamp = request.local_time.toString(QStringLiteral("yyyyMMdd_HHmmss"));
    QString error;

    if (request.format_key == QLatin1String("wav")) {
        const QString out = free_recording_path(folder, stamp, request.format_key);
        if (!write_wav_file(out, request.pcm, request.sample_rate, request.channels,
                WavCreate::NewFile, &error))
            return failure(error);
        return success(SaveOutcome::Kind::Saved, out);
    }

    const QString tmp = temporary_wav_path();
    if (!write_wav_file(tmp, request.pcm, request.sample_rate, request.channels,
            WavCreate::PrivateReplace, &error)) {
        QFile::remove(tmp);
        return failure(error);
    }

    const QString ffmpeg = FFMPEG();
    const ProcessResult probe = run_process(ffmpeg, { QStringLiteral("-version") },
        probe_ms_override ? probe_ms_override : DEFAULT_PROBE_MS);
    if (probe.kind == ProcessResult::Kind::ProgramMissing
        || probe.kind == ProcessResult::Kind::TimedOut) {
        const QString dest = free_recording_path(folder, stamp, QStringLiteral("wav"));
        if (!move_file(tmp, dest, &error)) {
            return failure(QStringLiteral("无法把临时WAV文件移到 %1: %2\n临时文件仍保留在: %3")
                               .arg(native(dest), error, native(tmp)),
                tmp);
        }
        return success(SaveOutcome::Kind::WavFallback, dest);
    }
    if (probe.kind == ProcessResult::Kind::FailedToStart) {
        return keep_wav(tmp, folder, stamp,
            QStringLiteral("无法启动FFmpeg (%1): %2").arg(native(ffmpeg), probe.error));
    }

    const QString out = free_recording_path(folder, stamp, request.format_key);
    const ProcessResult run
        = run_process(ffmpeg, ffmpeg_arguments(request.format_key, tmp, out, request.bitrate_kbps),
            transcode_ms_override ? transcode_ms_override : DEFAULT_TRANSCODE_MS);
    const bool written = QFileInfo(out).isFile();
    if (run.succeeded() && written) {
        QFile::remove(tmp);
        return success(SaveOutcome::Kind::Saved, out);
    }

    // Whatever FFmpeg left at the name is broken; the recording survives as WAV.
    if (entry_exists(out))
        QFile::remove(out);
    const QString reason = run.succeeded()
        ? QStringLiteral("FFmpeg未生成输出文件")
        : QStringLiteral("FFmpeg转码失败: %1").arg(run.describe());
    return keep_wav(tmp, folder, stamp, reason);
}
