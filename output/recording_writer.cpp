#include "output/recording_writer.h"

#include "core/file_io.h"
#include "core/output_formats.h"
#include "core/program_locations.h"
#include "output/process_runner.h"
#include "output/wav_writer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>

#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

bool entry_exists(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

SaveOutcome failure(const QString& error, bool spool_kept = false)
{
    SaveOutcome out;
    out.kind = SaveOutcome::Kind::Failed;
    out.error = error;
    out.spool_kept = spool_kept;
    return out;
}

bool read_size(const QString& path, qint64* size)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return false;
    *size = info.size();
    return true;
}

SaveOutcome described(SaveOutcome::Kind kind, const QString& path, qint64 size)
{
    SaveOutcome out;
    out.kind = kind;
    out.file_path = path;
    out.size = size;
    return out;
}

// Writes the recording's samples into a sink; false with *error.
using Produce = std::function<bool(
    PcmSink& sink, const std::function<bool(double)>& progress, QString* error)>;

struct SaveJob {
    SaveChoices choices;
    Produce produce;
    // Runs once the recording file is proven; removes what the result makes unneeded.
    std::function<void()> on_proven;
    // Where the recording still is when nothing could be saved (empty: nowhere else).
    QString kept_at;
};

SaveOutcome lost(const SaveJob& job, const QString& reason)
{
    if (job.kept_at.isEmpty())
        return failure(reason);
    return failure(
        QCoreApplication::translate("RecordingWriter", "%1\n录音未丢失，录音临时文件仍保留在: %2")
            .arg(reason, job.kept_at),
        true);
}

// One save, step by step: create the hidden WAV, produce the samples into it, prove it, then
// publish it as the recording or hand it to FFmpeg. A step that ends the save returns its
// outcome; every path leaves either the recording or what it came from.
class SaveRun {
public:
    SaveRun(const SaveJob& job, const SaveProgress& progress)
        : m_job(job)
        , m_choices(job.choices)
        , m_progress(progress)
    {
    }

    ~SaveRun()
    {
        if (m_work_lock >= 0)
            close_fd(m_work_lock);
    }

    SaveOutcome run();
    // Removes the hidden WAV if it is still there, for an exception on the way.
    void clean_up()
    {
        if (!m_part.isEmpty()) {
            // The writer lets go of the file first: Windows deletes no file that is still open.
            if (m_sink)
                m_sink->discard();
            QFile::remove(m_part);
        }
        m_part.clear();
    }

private:
    void report(double fraction) const
    {
        if (m_progress)
            m_progress(std::clamp(fraction, 0.0, 1.0));
    }
    // The saved file has the size it must have; once it is on the disk itself, not only in the
    // system's cache, the spool files may go. A file that cannot be flushed keeps them.
    void proven(const QString& file) const
    {
        if (m_job.on_proven && flush_to_disk(file))
            m_job.on_proven();
    }
    std::optional<SaveOutcome> create_part();
    std::optional<SaveOutcome> produce();
    std::optional<SaveOutcome> prove_part();
    SaveOutcome publish(SaveOutcome::Kind kind);
    SaveOutcome encode(const OutputFormat& format);
    // Moves a finished file to the first free recording name with this extension, never over
    // anything already there; false with *error.
    bool publish_file(
        const QString& from, const QString& ext, qint64 size, QString* dest, QString* error);
    // The hidden WAV becomes the recording under its final .wav name.
    bool publish_wav(QString* dest, QString* error);
    SaveOutcome keep_wav(const QString& reason);

    const SaveJob& m_job;
    const SaveChoices& m_choices;
    const SaveProgress& m_progress;
    QString m_stamp;
    double m_mix_share = 1.0;
    std::unique_ptr<WavFileSink> m_sink;
    // For the encoded formats: a hidden folder of our own in the save folder, where the WAV for
    // FFmpeg and FFmpeg's output are made, so that nothing it reads or writes can be swapped or
    // linked by anyone else who can write to the save folder. Locked while the save runs, so
    // that a later start can tell a folder left by a crash from a save still running.
    std::unique_ptr<QTemporaryDir> m_work;
    int m_work_lock = -1;
    QString m_part;
    qint64 m_part_size = 0;
    double m_seconds = 0.0;
};

bool SaveRun::publish_file(
    const QString& from, const QString& ext, qint64 size, QString* dest, QString* error)
{
    return publish_recording_file(from, m_choices.save_folder, m_stamp, ext, size, dest, error);
}

bool SaveRun::publish_wav(QString* dest, QString* error)
{
    if (!publish_file(m_part, QStringLiteral("wav"), m_part_size, dest, error)) {
        // A rename that went through leaves nothing to clean up at the old name.
        if (!entry_exists(m_part))
            m_part.clear();
        return false;
    }
    m_part.clear();
    return true;
}

// FFmpeg did not give us the file: the recording goes into the save folder as WAV instead.
SaveOutcome SaveRun::keep_wav(const QString& reason)
{
    QString dest;
    QString error;
    if (!publish_wav(&dest, &error)) {
        clean_up();
        return lost(m_job,
            QCoreApplication::translate("RecordingWriter", "%1\n无法保存WAV文件 (%2)")
                .arg(reason, error));
    }
    proven(dest);
    SaveOutcome out = described(SaveOutcome::Kind::EncodeFailed, dest, m_part_size);
    out.error = QCoreApplication::translate("RecordingWriter", "%1\n录音已保存为WAV文件: %2")
                    .arg(reason, native_path(dest));
    return out;
}

// The WAV is made in the save folder itself under a hidden name of its own, so that no two
// saves share a file and no move across volumes is needed.
std::optional<SaveOutcome> SaveRun::create_part()
{
    QString error;
    if (m_work) {
        const QString path = m_work->filePath(QStringLiteral("录音.wav"));
        m_sink = std::make_unique<WavFileSink>(path, m_choices.sample_rate, m_choices.channels);
        if (!m_sink->create(&error))
            return lost(m_job, error);
        m_part = path;
        return std::nullopt;
    }
    for (int attempt = 0; !m_sink && attempt < 100; ++attempt) {
        const QString path = free_part_path(m_choices.save_folder, m_stamp);
        auto candidate
            = std::make_unique<WavFileSink>(path, m_choices.sample_rate, m_choices.channels);
        if (candidate->create(&error)) {
            m_part = path;
            m_sink = std::move(candidate);
        } else if (!entry_exists(path)) {
            return lost(m_job, error);
        }
    }
    if (!m_sink)
        return lost(m_job, error);
    return std::nullopt;
}

std::optional<SaveOutcome> SaveRun::produce()
{
    QString error;
    const bool produced = m_job.produce(
        *m_sink,
        [this](double f) {
            report(f * m_mix_share);
            return true;
        },
        &error);
    if (!produced) {
        m_sink->discard();
        m_part.clear();
        return lost(m_job, error);
    }
    if (m_sink->header_bytes() == 0) {
        // No device gave a sample: there is no recording to save.
        m_sink->discard();
        m_part.clear();
        SaveOutcome out;
        out.kind = SaveOutcome::Kind::NothingRecorded;
        return out;
    }
    if (!m_sink->finish(&error)) {
        m_sink->discard();
        m_part.clear();
        return lost(m_job, error);
    }
    return std::nullopt;
}

std::optional<SaveOutcome> SaveRun::prove_part()
{
    const auto expected = static_cast<qint64>(m_sink->header_bytes() + m_sink->data_bytes());
    if (!read_size(m_part, &m_part_size) || m_part_size != expected) {
        const QString part = m_part;
        clean_up();
        return lost(m_job,
            QCoreApplication::translate("RecordingWriter", "写入的WAV文件大小不符: %1")
                .arg(native_path(part)));
    }
    m_seconds = static_cast<double>(m_sink->data_bytes())
        / (2.0 * m_choices.channels * std::max(m_choices.sample_rate, 1));
    return std::nullopt;
}

SaveOutcome SaveRun::publish(SaveOutcome::Kind kind)
{
    QString dest;
    QString error;
    if (!publish_wav(&dest, &error)) {
        clean_up();
        return lost(m_job,
            kind == SaveOutcome::Kind::Saved
                ? error
                : QCoreApplication::translate("RecordingWriter", "无法保存WAV文件 %1: %2")
                      .arg(native_path(dest), error));
    }
    proven(dest);
    return described(kind, dest, m_part_size);
}

SaveOutcome SaveRun::encode(const OutputFormat& format)
{
    const QString ffmpeg = FFMPEG();
    const ProcessResult probe
        = run_process(ffmpeg, { QStringLiteral("-version") }, m_choices.ffmpeg_probe_ms);
    if (probe.kind == ProcessResult::Kind::ProgramMissing)
        return publish(SaveOutcome::Kind::WavFallback);
    // It is there but hangs: saying it is missing would send the user looking in vain.
    if (probe.kind == ProcessResult::Kind::TimedOut)
        return publish(SaveOutcome::Kind::WavNoAnswer);
    if (probe.kind == ProcessResult::Kind::FailedToStart)
        return keep_wav(QCoreApplication::translate("RecordingWriter", "无法启动FFmpeg (%1): %2")
                            .arg(native_path(ffmpeg), probe.error));

    // FFmpeg writes into our own folder only; the result is moved to its name once proven.
    const QString out = m_work->filePath(QStringLiteral("录音.%1").arg(format.extension));
    QStringList args = ffmpeg_arguments(m_choices.format_key, m_part, out, m_choices.bitrate_kbps);
    // Progress reports go to standard output, just before the output file.
    args.insert(args.size() - 1, QStringLiteral("-progress"));
    args.insert(args.size() - 1, QStringLiteral("pipe:1"));
    double reached = 0.0;
    const ProcessResult run = run_process_with_progress(
        ffmpeg, args, m_choices.ffmpeg_stall_ms, [&](const QByteArray& line) {
            if (!line.startsWith("out_time_us=") && !line.startsWith("out_time_ms="))
                return;
            // Both are in microseconds.
            bool ok = false;
            const qint64 us = line.mid(12).toLongLong(&ok);
            const double at = ok ? static_cast<double>(us) / 1e6 : -1.0;
            if (at > reached) {
                reached = at;
                report(m_mix_share
                    + (1.0 - m_mix_share) * (m_seconds > 0 ? reached / m_seconds : 1.0));
            }
        });

    qint64 out_size = 0;
    const bool written = !QFileInfo(out).isSymLink() && read_size(out, &out_size) && out_size > 0;
    // FFmpeg has been seen to exit 0 with an empty file on a full disk; only a file whose
    // encoding got through the whole recording counts.
    const bool complete = reached >= m_seconds * 0.99;
    if (run.succeeded() && written && complete) {
        QString dest;
        QString error;
        if (publish_file(out, format.extension, out_size, &dest, &error)) {
            clean_up();
            proven(dest);
            return described(SaveOutcome::Kind::Saved, dest, out_size);
        }
        QFile::remove(out);
        return keep_wav(
            QCoreApplication::translate("RecordingWriter", "无法保存文件: %1").arg(error));
    }

    // Whatever FFmpeg left is broken; the recording survives as WAV.
    if (entry_exists(out))
        QFile::remove(out);
    QString reason;
    if (!run.succeeded())
        reason = QCoreApplication::translate("RecordingWriter", "FFmpeg转码失败: %1")
                     .arg(run.describe());
    else if (!written)
        reason = QCoreApplication::translate("RecordingWriter", "FFmpeg未生成输出文件");
    else
        reason = QCoreApplication::translate(
            "RecordingWriter", "FFmpeg输出不完整 (只编码到 %1 秒，录音长 %2 秒)")
                     .arg(reached, 0, 'f', 1)
                     .arg(m_seconds, 0, 'f', 1);
    return keep_wav(reason);
}

SaveOutcome SaveRun::run()
{
    const OutputFormat* format = output_format_for_key(m_choices.format_key);
    if (!format)
        return lost(m_job,
            QCoreApplication::translate("RecordingWriter", "未知的格式: %1")
                .arg(m_choices.format_key));
    const QString folder = m_choices.save_folder;
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return lost(m_job,
            QCoreApplication::translate("RecordingWriter", "无法创建保存文件夹: %1")
                .arg(native_path(folder)));

    m_stamp = m_choices.local_time.toString(QStringLiteral("yyyyMMdd_HHmmss"));
    const bool wav = format->codec.isEmpty();
    // Mixing is quick next to encoding; the share keeps the percentage moving evenly.
    m_mix_share = wav ? 1.0 : 0.2;

    if (!wav) {
        m_work = std::make_unique<QTemporaryDir>(
            QDir(folder).filePath(QStringLiteral(".录音_%1_XXXXXX").arg(m_stamp)));
        if (!m_work->isValid())
            return lost(m_job,
                QCoreApplication::translate("RecordingWriter", "无法创建工作文件夹 %1: %2")
                    .arg(native_path(folder), m_work->errorString()));
        m_work_lock = hold_working_folder(m_work->path());
    }
    for (auto step : { &SaveRun::create_part, &SaveRun::produce, &SaveRun::prove_part }) {
        if (std::optional<SaveOutcome> ended = (this->*step)())
            return *ended;
    }
    return wav ? publish(SaveOutcome::Kind::Saved) : encode(*format);
}

SaveOutcome run_guarded(const SaveJob& job, const SaveProgress& progress)
{
    SaveRun run(job, progress);
    // No exception may leave a save: it becomes a failure like any other, and what is kept
    // stays where it is.
    QString reason;
    try {
        return run.run();
    } catch (const std::bad_alloc&) {
        reason = QCoreApplication::translate("RecordingWriter", "内存不足");
    } catch (const std::exception& e) {
        reason = QString::fromLocal8Bit(e.what());
    } catch (...) {
        reason = QCoreApplication::translate("RecordingWriter", "未知错误");
    }
    run.clean_up();
    return lost(job, reason);
}

} // namespace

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
    // The name a save gives its working folder.
    static const QRegularExpression work_name(
        QStringLiteral("^\\.录音_[0-9]{8}_[0-9]{6}_[A-Za-z0-9]{6}$"));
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
        const bool work = !part && work_name.match(name).hasMatch();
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
        if (!work_name.match(name).hasMatch() || QFileInfo(path).isSymLink())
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

bool publish_recording_file(const QString& from, const QString& folder, const QString& stamp,
    const QString& ext, qint64 size, QString* dest, QString* error)
{
    // A free name can be taken between the look and the rename (another save in the same
    // second), so the next one is tried then. The rename never replaces what is at the name, nor
    // follows a link planted there: QFile::rename falls back to copying over a name taken after
    // its own look, which would lose the other recording.
    for (int attempt = 0; attempt < 100; ++attempt) {
        *dest = free_recording_path(folder, stamp, ext);
        if (rename_no_replace(from, *dest)) {
            qint64 got = 0;
            if (!read_size(*dest, &got) || got != size) {
                *error = QCoreApplication::translate("RecordingWriter", "文件大小不符: %1")
                             .arg(native_path(*dest));
                return false;
            }
            return true;
        }
        const int err = errno;
        if (err != EEXIST && !entry_exists(*dest)) {
            *error = system_error_text(err);
            return false;
        }
    }
    *error = QCoreApplication::translate("RecordingWriter", "没有可用的文件名");
    return false;
}

QString free_part_path(const QString& folder, const QString& stamp)
{
    const QDir dir(folder);
    const QString base = QStringLiteral(".录音_%1").arg(stamp);
    QString path = dir.filePath(QStringLiteral("%1.wav.part").arg(base));
    for (int i = 2; entry_exists(path); ++i)
        path = dir.filePath(QStringLiteral("%1_%2.wav.part").arg(base).arg(i));
    return path;
}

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
    // A key the table does not hold is refused before any encoding; MP3 stands in here.
    const OutputFormat* format = output_format_for_key(format_key);
    if (!format || format->codec.isEmpty())
        format = &output_formats().front();
    args << format->codec;
    if (format->takes_bit_rate)
        args << QStringLiteral("-b:a") << bitrate;
    args << out;
    return args;
}

SpoolSaveRequest spool_save_request(const Recording& recording, const QString& folder,
    const QDateTime& local_time, int fallback_bitrate_kbps)
{
    SpoolSaveRequest request;
    request.recording = recording;
    request.sample_rate = recording.sample_rate;
    request.channels = recording.channels == 2 ? 2 : 1;
    request.format_key = recording.format;
    request.bitrate_kbps = recording.bit_rate > 0 ? recording.bit_rate : fallback_bitrate_kbps;
    request.save_folder = folder;
    request.local_time = local_time;
    return request;
}

SaveOutcome save_recording(const SaveRequest& request)
{
    SaveJob job;
    job.choices = request;
    job.produce
        = [&request](PcmSink& sink, const std::function<bool(double)>& progress, QString* error) {
              constexpr std::size_t PIECE = 16 * 1024 * 1024;
              const PcmBuffer& pcm = request.pcm;
              if (!sink.begin(pcm.size(), error))
                  return false;
              for (std::size_t done = 0; done < pcm.size();) {
                  const std::size_t n = std::min(PIECE, pcm.size() - done);
                  if (!sink.write(pcm.data() + done, n, error))
                      return false;
                  done += n;
                  progress(static_cast<double>(done) / static_cast<double>(pcm.size()));
              }
              return true;
          };
    return run_guarded(job, {});
}

SaveOutcome save_spooled_recording(const SpoolSaveRequest& request, const SaveProgress& progress)
{
    SaveJob job;
    job.choices = request;
    const std::vector<MixTrack> tracks = request.recording.mix_tracks();
    job.produce = [&request, &tracks](
                      PcmSink& sink, const std::function<bool(double)>& report, QString* error) {
        return mix_tracks(tracks, request.sample_rate, request.channels, sink, report, error);
    };
    // Once the result is proven the spool files have nothing left to give; the empty ones of
    // devices that never delivered go too, so nothing of the recording lingers.
    const auto remove_files = [&request] {
        QString error;
        if (!delete_recording_files(request.recording, &error))
            qWarning("%s", qUtf8Printable(error));
    };
    job.on_proven = remove_files;
    QStringList places;
    for (const MixTrack& t : tracks) {
        const QString dir = native_path(QFileInfo(t.path).absolutePath());
        if (!places.contains(dir))
            places << dir;
    }
    job.kept_at = places.isEmpty() ? native_path(temp_dir()) : places.join(QStringLiteral(", "));
    // A spool file that is not there at all (not merely empty) was deleted, or taken by the
    // recovery of another manifest that named it too: that is no recording without sound.
    QStringList missing;
    for (const MixTrack& t : tracks) {
        if (recording_file_owner(t.path) == FileOwner::missing)
            missing << native_path(t.path);
    }
    SaveOutcome outcome = run_guarded(job, progress);
    if (outcome.kind == SaveOutcome::Kind::NothingRecorded) {
        if (missing.isEmpty()) {
            // No device gave a single sample: the files hold nothing that could be lost.
            remove_files();
        } else {
            // Said, and the manifest kept for a look by hand.
            outcome = failure(
                QCoreApplication::translate("RecordingWriter", "录音临时文件缺失，无法保存: %1")
                    .arg(missing.join(QStringLiteral(", "))));
        }
    }
    return outcome;
}
