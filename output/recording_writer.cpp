#include "output/recording_writer.h"

#include "core/file_io.h"
#include "core/output_formats.h"
#include "core/program_locations.h"
#include "output/file_target.h"
#include "output/recording_publisher.h"
#include "output/working_folder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

namespace {

SaveOutcome failure(const QString& error, bool spool_kept = false)
{
    SaveOutcome out;
    out.kind = SaveOutcome::Kind::Failed;
    out.error = error;
    out.spool_kept = spool_kept;
    return out;
}

SaveOutcome described(SaveOutcome::Kind kind, const QString& path, qint64 size)
{
    SaveOutcome out;
    out.kind = kind;
    out.file_path = path;
    out.size = size;
    return out;
}

// Writes the recording's samples into a sink, from the start each time it is called; false
// with *error.
using Produce = std::function<bool(
    PcmSink& sink, const std::function<bool(double)>& progress, QString* error)>;

struct SaveJob {
    SaveChoices choices;
    Produce produce;
    // The file's name without its extension (free_recording_path() adds a number when taken),
    // and its name in the working folder while it is made.
    QString stem;
    QString work_name = QStringLiteral("录音");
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

// One save from samples that can be produced again: its working folder, then the file target
// in it (FFmpeg, or WAV), the producer's samples into it, the proof and the publish. When
// FFmpeg does not give us the file, the samples are produced once more into a WAV file. A step
// that ends the save returns its outcome; every path leaves either the recording or what it
// came from.
class SaveRun {
public:
    SaveRun(const SaveJob& job, const SaveProgress& progress)
        : m_job(job)
        , m_choices(job.choices)
        , m_progress(progress)
        , m_stamp(recording_stamp(job.choices.local_time))
        , m_publisher(job.choices.save_folder, job.stem, [this] { m_proven = true; })
    {
    }

    SaveOutcome run();
    // The file it published is on the disk itself.
    bool proven() const { return m_proven; }
    // Removes what the save made, for an exception on the way.
    void clean_up()
    {
        // The target lets go of its file first: Windows deletes no file that is still open.
        m_target.reset();
        m_work.remove();
    }

private:
    // Never backwards, also when a WAV file is made after FFmpeg failed.
    void report(double fraction)
    {
        m_reported = std::max(m_reported, std::clamp(fraction, 0.0, 1.0));
        if (m_progress)
            m_progress(m_reported);
    }
    // Produces the samples into m_target; false with *error.
    bool produce(QString* error);
    SaveOutcome save_wav(SaveOutcome::Kind kind, const QString& reason = {});
    SaveOutcome encode();
    // The WAV file could not be made or published: what is said, after FFmpeg's own failure
    // when there was one.
    SaveOutcome wav_lost(SaveOutcome::Kind kind, const QString& reason, const QString& error,
        const QString& dest = {});

    const SaveJob& m_job;
    const SaveChoices& m_choices;
    const SaveProgress& m_progress;
    const QString m_stamp;
    const RecordingPublisher m_publisher;
    double m_reported = 0.0;
    bool m_proven = false;
    // Declared before the target, which makes its file inside it and goes first.
    WorkingFolder m_work;
    std::unique_ptr<FileTarget> m_target;
};

bool SaveRun::produce(QString* error)
{
    FileTarget& target = *m_target;
    // Mixing is quick next to encoding, and FFmpeg's reports lag behind the samples it was fed:
    // the mix takes a fifth of the bar, what FFmpeg reports encoded the rest, so that the
    // percentage moves evenly.
    const double mix_share = target.is_encoder() ? 0.2 : 1.0;
    double mixed = 0.0;
    const auto update = [&] {
        const double length = target.seconds_announced();
        const double encoded = length > 0 ? std::min(target.seconds_encoded() / length, 1.0) : 0.0;
        report(mix_share * mixed + (1.0 - mix_share) * encoded);
    };
    target.on_encoded = update;
    const bool produced = m_job.produce(
        target,
        [&](double f) {
            mixed = f;
            update();
            return true;
        },
        error);
    // From here on FFmpeg's reports come while finish() waits for it.
    target.on_encoded = [this, &target, mix_share] {
        const double length = target.seconds_announced();
        const double encoded = length > 0 ? std::min(target.seconds_encoded() / length, 1.0) : 0.0;
        report(mix_share + (1.0 - mix_share) * encoded);
    };
    return produced;
}

SaveOutcome SaveRun::wav_lost(
    SaveOutcome::Kind kind, const QString& reason, const QString& error, const QString& dest)
{
    clean_up();
    if (kind == SaveOutcome::Kind::EncodeFailed)
        return lost(m_job,
            QCoreApplication::translate("RecordingWriter", "%1\n无法保存WAV文件 (%2)")
                .arg(reason, error));
    if (kind == SaveOutcome::Kind::Saved || dest.isEmpty())
        return lost(m_job, error);
    return lost(m_job,
        QCoreApplication::translate("RecordingWriter", "无法保存WAV文件 %1: %2")
            .arg(native_path(dest), error));
}

// The recording as WAV, under its final .wav name: as asked, or in FFmpeg's place (kind says
// why, reason what FFmpeg did).
SaveOutcome SaveRun::save_wav(SaveOutcome::Kind kind, const QString& reason)
{
    m_target = FileTarget::wav(
        m_work, m_choices.sample_rate, m_choices.channels, RF64_THRESHOLD, m_job.work_name);
    QString error;
    if (!m_target->create(&error) || !produce(&error))
        return wav_lost(kind, reason, error);
    if (!m_target->begun()) {
        // No device gave a sample: there is no recording to save.
        clean_up();
        SaveOutcome out;
        out.kind = SaveOutcome::Kind::NothingRecorded;
        return out;
    }
    if (!m_target->finish(&error))
        return wav_lost(kind, reason, error);
    QString dest;
    if (!m_publisher.publish(m_work, *m_target, &dest, &error))
        return wav_lost(kind, reason, error, dest);
    SaveOutcome out = described(kind, dest, m_target->size());
    if (kind == SaveOutcome::Kind::EncodeFailed)
        out.error = QCoreApplication::translate("RecordingWriter", "%1\n录音已保存为WAV文件: %2")
                        .arg(reason, native_path(dest));
    return out;
}

SaveOutcome SaveRun::encode()
{
    const QString ffmpeg = FFMPEG();
    const ProcessResult probe = probe_ffmpeg(ffmpeg, m_choices.ffmpeg_probe_ms);
    if (probe.kind == ProcessResult::Kind::ProgramMissing)
        return save_wav(SaveOutcome::Kind::WavFallback);
    // It is there but hangs: saying it is missing would send the user looking in vain.
    if (probe.kind == ProcessResult::Kind::TimedOut)
        return save_wav(SaveOutcome::Kind::WavNoAnswer);
    if (probe.kind == ProcessResult::Kind::FailedToStart)
        return save_wav(SaveOutcome::Kind::EncodeFailed,
            QCoreApplication::translate("RecordingWriter", "无法启动FFmpeg (%1): %2")
                .arg(native_path(ffmpeg), probe.error));

    m_target = FileTarget::encoder(m_work, ffmpeg, m_choices.format_key, m_choices.sample_rate,
        m_choices.channels, m_choices.bitrate_kbps, m_choices.ffmpeg_probe_ms,
        m_choices.ffmpeg_stall_ms, m_job.work_name);
    QString error;
    if (!produce(&error)) {
        if (!m_target->failed()) {
            // The samples could not be made: FFmpeg has nothing to do with it.
            clean_up();
            return lost(m_job, error);
        }
        QString reason;
        if (m_target->finish(&reason)) {
            // It ended well, but without taking the whole recording.
            reason = QCoreApplication::translate(
                "RecordingWriter", "FFmpeg输出不完整 (只编码到 %1 秒，录音长 %2 秒)")
                         .arg(m_target->seconds_written(), 0, 'f', 1)
                         .arg(m_target->seconds_announced(), 0, 'f', 1);
        }
        m_target.reset();
        // The recording survives as WAV.
        return save_wav(SaveOutcome::Kind::EncodeFailed, reason);
    }
    if (!m_target->begun()) {
        clean_up();
        SaveOutcome out;
        out.kind = SaveOutcome::Kind::NothingRecorded;
        return out;
    }
    QString reason;
    if (!m_target->finish(&reason)) {
        m_target.reset();
        return save_wav(SaveOutcome::Kind::EncodeFailed, reason);
    }
    QString dest;
    if (!m_publisher.publish(m_work, *m_target, &dest, &error)) {
        m_target.reset();
        return save_wav(SaveOutcome::Kind::EncodeFailed,
            QCoreApplication::translate("RecordingWriter", "无法保存文件: %1").arg(error));
    }
    report(1.0);
    return described(SaveOutcome::Kind::Saved, dest, m_target->size());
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
    QString error;
    if (!m_work.create(folder, m_stamp, &error))
        return lost(m_job, error);
    return format->codec.isEmpty() ? save_wav(SaveOutcome::Kind::Saved) : encode();
}

SaveOutcome run_guarded(const SaveJob& job, const SaveProgress& progress)
{
    SaveRun run(job, progress);
    // No exception may leave a save: it becomes a failure like any other, and what is kept
    // stays where it is.
    QString reason;
    try {
        SaveOutcome outcome = run.run();
        outcome.proven = run.proven() && !outcome.file_path.isEmpty();
        return outcome;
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
    request.separate_tracks = recording.separate_tracks;
    return request;
}

SaveOutcome save_recording(const SaveRequest& request)
{
    SaveJob job;
    job.choices = request;
    job.stem = recording_stem(recording_stamp(request.local_time));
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

namespace {

// Where a recording's spool files are, for a message.
QString spool_places(const std::vector<MixTrack>& tracks)
{
    QStringList places;
    for (const MixTrack& t : tracks) {
        const QString dir = native_path(QFileInfo(t.path).absolutePath());
        if (!places.contains(dir))
            places << dir;
    }
    return places.isEmpty() ? native_path(temp_dir()) : places.join(QStringLiteral(", "));
}

void remove_recording(const Recording& recording)
{
    QString error;
    if (!delete_recording_files(recording, &error))
        qWarning("%s", qUtf8Printable(error));
}

// Progress over [from, to) of the whole.
SaveProgress share(const SaveProgress& progress, double from, double to)
{
    if (!progress)
        return {};
    return [progress, from, to](double f) { progress(from + (to - from) * f); };
}

// Source `index`'s own file from the spool files, beside the recording file saved as
// recording_path.
TrackSave save_track(const SpoolSaveRequest& request, const std::vector<MixTrack>& tracks,
    std::size_t index, const QString& recording_path, const SaveProgress& progress)
{
    const RecordedTrack& recorded = request.recording.tracks[index];
    TrackSave track;
    track.index = static_cast<int>(index);
    track.source = recorded.name;
    // A spool file that is not there at all (not merely empty) was deleted: its track is no
    // silence, and the others' files stay for a look by hand.
    if (recording_file_owner(recorded.spool_path) == FileOwner::missing) {
        track.error
            = QCoreApplication::translate("RecordingWriter", "录音临时文件缺失，无法保存: %1")
                  .arg(native_path(recorded.spool_path));
        return track;
    }
    SaveJob job;
    job.choices = request;
    job.stem = track_stem(
        QFileInfo(recording_path).completeBaseName(), static_cast<int>(index) + 1, recorded.name);
    // As the file made while recording names it.
    job.work_name = track_work_name(index);
    job.produce = [&request, &tracks, index](
                      PcmSink& sink, const std::function<bool(double)>& report, QString* error) {
        return mix_track_alone(
            tracks, index, request.sample_rate, request.channels, sink, report, error);
    };
    const SaveOutcome outcome = run_guarded(job, progress);
    switch (outcome.kind) {
    case SaveOutcome::Kind::EncodeFailed:
        track.kept_as_wav = true;
        track.error = outcome.error;
        [[fallthrough]];
    case SaveOutcome::Kind::Saved:
    case SaveOutcome::Kind::WavFallback:
    case SaveOutcome::Kind::WavNoAnswer:
        track.file_path = outcome.file_path;
        track.proven = outcome.proven;
        break;
    case SaveOutcome::Kind::NothingRecorded:
        track.error = QCoreApplication::translate("RecordingWriter", "没有录到任何音频");
        break;
    case SaveOutcome::Kind::Failed:
        // Where the track still is: its spool file, which stays.
        track.error
            = QStringLiteral("%1 (%2)").arg(outcome.error, native_path(recorded.spool_path));
        break;
    }
    return track;
}

} // namespace

QString track_work_name(std::size_t index) { return QStringLiteral("音轨_%1").arg(index + 1); }

int SaveOutcome::tracks_saved() const
{
    return static_cast<int>(std::count_if(
        tracks.begin(), tracks.end(), [](const TrackSave& t) { return !t.file_path.isEmpty(); }));
}

void complete_spooled_save(const SpoolSaveRequest& request, SaveOutcome& outcome,
    const SaveProgress& progress, double from)
{
    const std::vector<RecordedTrack>& recorded = request.recording.tracks;
    if (request.separate_tracks) {
        const std::vector<MixTrack> tracks = request.recording.mix_tracks();
        std::vector<std::size_t> missing;
        for (std::size_t i = 0; i < recorded.size(); ++i) {
            // A device that never opened was not recorded: it has no track.
            if (recorded[i].name.isEmpty())
                continue;
            const bool made = std::any_of(outcome.tracks.begin(), outcome.tracks.end(),
                [i](const TrackSave& t) { return t.index == static_cast<int>(i); });
            if (!made)
                missing.push_back(i);
        }
        for (std::size_t k = 0; k < missing.size(); ++k) {
            const double step = (1.0 - from) / static_cast<double>(missing.size());
            outcome.tracks.push_back(save_track(request, tracks, missing[k], outcome.file_path,
                share(progress, from + step * static_cast<double>(k),
                    from + step * static_cast<double>(k + 1))));
        }
        std::sort(outcome.tracks.begin(), outcome.tracks.end(),
            [](const TrackSave& a, const TrackSave& b) { return a.index < b.index; });
    }
    // The spool files hold every track: they go only once nothing of them is needed.
    const bool all_proven = outcome.proven && outcome.audio_left_in.isEmpty()
        && std::all_of(outcome.tracks.begin(), outcome.tracks.end(),
            [](const TrackSave& t) { return t.proven; });
    if (all_proven)
        remove_recording(request.recording);
}

SaveOutcome save_spooled_recording(const SpoolSaveRequest& request, const SaveProgress& progress)
{
    SaveJob job;
    job.choices = request;
    job.stem = recording_stem(recording_stamp(request.local_time));
    const std::vector<MixTrack> tracks = request.recording.mix_tracks();
    job.produce = [&request, &tracks](
                      PcmSink& sink, const std::function<bool(double)>& report, QString* error) {
        return mix_tracks(tracks, request.sample_rate, request.channels, sink, report, error);
    };
    job.kept_at = spool_places(tracks);
    // A spool file that is not there at all (not merely empty) was deleted, or taken by the
    // recovery of another manifest that named it too: that is no recording without sound.
    QStringList missing;
    for (const MixTrack& t : tracks) {
        if (recording_file_owner(t.path) == FileOwner::missing)
            missing << native_path(t.path);
    }
    const double mix_share = request.separate_tracks && !request.recording.tracks.empty()
        ? 1.0 / static_cast<double>(request.recording.tracks.size() + 1)
        : 1.0;
    SaveOutcome outcome = run_guarded(job, share(progress, 0.0, mix_share));
    for (std::size_t i = 0; i < tracks.size() && i < request.recording.tracks.size(); ++i) {
        if (tracks[i].timing_incomplete)
            outcome.timing_incomplete << request.recording.tracks[i].name;
        if (tracks[i].timing_refused)
            outcome.timing_refused << request.recording.tracks[i].name;
        if (tracks[i].unplaced_frames > 0)
            outcome.audio_left_in << native_path(tracks[i].path);
    }
    switch (outcome.kind) {
    case SaveOutcome::Kind::NothingRecorded:
        if (!outcome.audio_left_in.isEmpty()) {
            // Audio that lay nowhere on the time line is still audio: it stays, and is said.
            outcome = failure(QCoreApplication::translate(
                "RecordingWriter", "录音未能写入文件，录音临时文件已保留: %1")
                                  .arg(outcome.audio_left_in.join(QStringLiteral(", "))));
        } else if (missing.isEmpty()) {
            // No device gave a single sample: the files hold nothing that could be lost.
            remove_recording(request.recording);
        } else {
            // Said, and the manifest kept for a look by hand.
            outcome = failure(
                QCoreApplication::translate("RecordingWriter", "录音临时文件缺失，无法保存: %1")
                    .arg(missing.join(QStringLiteral(", "))));
        }
        return outcome;
    case SaveOutcome::Kind::Failed:
        return outcome;
    case SaveOutcome::Kind::Saved:
    case SaveOutcome::Kind::WavFallback:
    case SaveOutcome::Kind::WavNoAnswer:
    case SaveOutcome::Kind::EncodeFailed:
        break;
    }
    // Once the recording and its tracks are proven the spool files have nothing left to give;
    // the empty ones of devices that never delivered go too, so nothing of it lingers.
    complete_spooled_save(request, outcome, progress, mix_share);
    return outcome;
}
