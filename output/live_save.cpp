#include "output/live_save.h"

// Threads: start() runs a thread of the live save's own, which owns the placer, the mix and the
// output throughout. finish() hands it the finished recording and waits for its answer: FFmpeg
// ends with the thread that started it (so that no encoder outlives a crash), so the thread that
// fed it must also see it to its end. failure() and made_seconds() may be read by any thread.

#include "core/clock.h"
#include "core/file_io.h"
#include "core/output_formats.h"
#include "core/program_locations.h"
#include "engine/block_timing.h"
#include "engine/mixdown.h"
#include "engine/timeline_placer.h"
#include "output/file_target.h"
#include "output/recording_publisher.h"
#include "output/working_folder.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr std::int64_t KNOWN_ALL = std::numeric_limits<std::int64_t>::max();

// One stretch as it was decided: from which blocks.
struct Decided {
    std::int64_t cutoff_ns;
    std::vector<std::int64_t> stamps_read;
};

} // namespace

struct LiveSave::Impl {
    std::shared_ptr<const CaptureProgress> capture;
    SaveChoices choices;
    LiveSaveTuning tuning;
    const OutputFormat* format = nullptr;

    std::optional<Recording> recording;
    std::unique_ptr<TimelinePlacer> placer;
    std::unique_ptr<PlacedMix> mix;
    std::vector<Decided> decided;
    std::int64_t placed = 0;

    // Declared before the target, which makes its file inside it and goes first.
    WorkingFolder work;
    std::unique_ptr<FileTarget> target;
    PcmSink* sink = nullptr; // the target, once it has begun
    // With separate tracks, each source's own file, in the recording's order; null where
    // there is none, or it was given up (the save from the spool files makes it at the stop).
    std::vector<std::unique_ptr<FileTarget>> track_targets;

    std::thread thread;
    std::mutex wake_mutex;
    std::condition_variable wake;
    bool stopping = false;                            // under wake_mutex
    const SpoolSaveRequest* finish_request = nullptr; // under wake_mutex
    SaveProgress finish_progress;                     // under wake_mutex
    bool finish_done = false;                         // under wake_mutex
    std::optional<SaveOutcome> finish_result;         // under wake_mutex

    mutable QMutex failure_mutex;
    QString failure_text; // under failure_mutex
    QString failure() const
    {
        QMutexLocker lock(&failure_mutex);
        return failure_text;
    }
    std::atomic<bool> failed { false };
    std::atomic<double> made_seconds { 0.0 };

    void fail(const QString& why)
    {
        {
            QMutexLocker lock(&failure_mutex);
            if (failure_text.isEmpty())
                failure_text = why;
        }
        failed = true;
        qWarning("The file made while recording was given up; it is saved from the spool files "
                 "at the stop instead: %s",
            qUtf8Printable(why));
    }

    void run();
    void follow();
    std::optional<SaveOutcome> finish_here(
        const SpoolSaveRequest& request, const SaveProgress& progress);
    bool advance(const Timeline& timeline, std::int64_t known_ns, const SaveProgress& progress);
    bool open_output();
    void open_tracks();
    void drop_failed_tracks();
    void publish_tracks(const SpoolSaveRequest& request, SaveOutcome& outcome);
    bool stamps_still_agree(const Recording& final_recording) const;
    std::optional<SaveOutcome> close_and_publish(const SpoolSaveRequest& request);
    void discard();
};

void LiveSave::Impl::run()
{
    follow();
    std::unique_lock<std::mutex> lock(wake_mutex);
    // Given up, or still going: either way it ends here, at a stop or at a finish.
    wake.wait(lock, [this] { return stopping || finish_request; });
    if (finish_request && !failed) {
        const SpoolSaveRequest& request = *finish_request;
        const SaveProgress progress = finish_progress;
        lock.unlock();
        std::optional<SaveOutcome> result = finish_here(request, progress);
        discard();
        lock.lock();
        finish_result = std::move(result);
    } else {
        lock.unlock();
        discard();
        lock.lock();
    }
    finish_done = true;
    wake.notify_all();
}

// Follows the capture until it is told to finish or stop, or gives up.
void LiveSave::Impl::follow()
{
    recording = capture->started();
    if (!recording) {
        fail(QStringLiteral("the capture had not started"));
        return;
    }
    for (const RecordedTrack& t : recording->tracks) {
        if (t.timing_path.isEmpty()) {
            fail(QStringLiteral("a device keeps no block times"));
            return;
        }
    }
    placer = std::make_unique<TimelinePlacer>(*recording);
    mix = std::make_unique<PlacedMix>(
        recording->placed_spools(), choices.channels, MIX_CHUNK_SAMPLES, recording->sample_rate);

    std::unique_lock<std::mutex> lock(wake_mutex);
    while (!stopping && !finish_request) {
        wake.wait_for(lock, std::chrono::milliseconds(tuning.poll_ms));
        if (stopping || finish_request)
            break;
        lock.unlock();
        // The mark first: every pause that began before it is then in the time line read after.
        const std::int64_t known_ns = capture->stamps_known_ns();
        const Timeline timeline = capture->timeline();
        const bool ok = advance(timeline, known_ns, {});
        const double behind = timeline.active_seconds(app_clock().steady_ns())
            - static_cast<double>(placed) / std::max(choices.sample_rate, 1);
        if (ok && behind > tuning.most_behind_s)
            fail(QStringLiteral("%1 s behind the recording").arg(behind, 0, 'f', 0));
        if (failed) {
            // Nothing of it is needed any more: the encoder and the half-made file go now.
            discard();
            return;
        }
        lock.lock();
    }
}

bool LiveSave::Impl::advance(
    const Timeline& timeline, std::int64_t known_ns, const SaveProgress& progress)
{
    PlacedStretch stretch;
    while (placer->next(timeline, known_ns, &stretch) == TimelinePlacer::Step::Decided) {
        decided.push_back({ stretch.cutoff_ns, stretch.stamps_read });
        for (std::size_t i = 0; i < stretch.runs.size(); ++i) {
            mix->add(i, stretch.runs[i]);
            if (stretch.counts[i])
                mix->count_from(i, stretch.begin);
        }
        placed = stretch.end;
        // Nothing is made until some device's blocks carry times: a recording without them is
        // mixed by the older rule, at the stop.
        if (!sink && stretch.timed && !open_output())
            return false;
        if (sink) {
            QString error;
            const std::int64_t from = mix->mixed();
            const auto report = [&](std::int64_t done) {
                if (progress && placed > from)
                    progress(static_cast<double>(done - from) / static_cast<double>(placed - from));
                return true;
            };
            if (!mix->mix_to(placed,
                    stretch.last ? PlacedMix::Then::Ends : PlacedMix::Then::MoreFollows, *sink,
                    &error, report)) {
                fail(error);
                return false;
            }
            drop_failed_tracks();
            made_seconds = static_cast<double>(placed) / std::max(choices.sample_rate, 1);
        }
        if (stretch.last)
            break;
    }
    return true;
}

bool LiveSave::Impl::open_output()
{
    const QString folder = choices.save_folder;
    if (!format || folder.isEmpty() || !QDir().mkpath(folder)) {
        fail(QStringLiteral("no save folder"));
        return false;
    }
    // A folder of our own in the save folder, held while this runs: a later start removes it
    // if the program dies, and nothing in it can be swapped or linked by anyone else.
    QString error;
    if (!work.create(folder, recording_stamp(app_clock().local_now()), &error)) {
        fail(error);
        return false;
    }
    if (format->codec.isEmpty()) {
        target = FileTarget::wav(work, choices.sample_rate, choices.channels);
    } else {
        const QString ffmpeg = FFMPEG();
        const ProcessResult probe = probe_ffmpeg(ffmpeg, tuning.ffmpeg_probe_ms);
        if (!probe.succeeded()) {
            fail(QStringLiteral("FFmpeg: %1").arg(probe.describe()));
            return false;
        }
        target = FileTarget::encoder(work, ffmpeg, choices.format_key, choices.sample_rate,
            choices.channels, choices.bitrate_kbps, tuning.ffmpeg_probe_ms, tuning.ffmpeg_stall_ms);
    }
    // The length is not known while recording: the file is begun without it.
    if (!target->create(&error) || !target->begin(0, &error)) {
        fail(error);
        return false;
    }
    sink = target.get();
    if (choices.separate_tracks)
        open_tracks();
    return true;
}

// Each source's own file beside the recording's, in the same folder; one that cannot be made
// is left to the save at the stop, and the others go on.
void LiveSave::Impl::open_tracks()
{
    const QString ffmpeg = format->codec.isEmpty() ? QString() : FFMPEG();
    std::vector<PcmSink*> sinks;
    for (std::size_t i = 0; i < recording->tracks.size(); ++i) {
        // A device that never opened has no track.
        if (recording->tracks[i].name.isEmpty()) {
            sinks.push_back(nullptr);
            track_targets.emplace_back();
            continue;
        }
        const QString name = track_work_name(i);
        std::unique_ptr<FileTarget> t = format->codec.isEmpty()
            ? FileTarget::wav(work, choices.sample_rate, choices.channels, RF64_THRESHOLD, name)
            : FileTarget::encoder(work, ffmpeg, choices.format_key, choices.sample_rate,
                choices.channels, choices.bitrate_kbps, tuning.ffmpeg_probe_ms,
                tuning.ffmpeg_stall_ms, name);
        QString error;
        if (!t->create(&error) || !t->begin(0, &error)) {
            qWarning("The track of %s is made at the stop instead: %s",
                qUtf8Printable(recording->tracks[i].name), qUtf8Printable(error));
            t.reset();
        }
        sinks.push_back(t.get());
        track_targets.push_back(std::move(t));
    }
    mix->set_track_sinks(sinks);
}

// A track whose file failed is given up alone: the recording's file goes on.
void LiveSave::Impl::drop_failed_tracks()
{
    for (std::size_t i = 0; i < track_targets.size(); ++i) {
        const QString error = mix->track_error(i);
        if (!track_targets[i] || error.isEmpty())
            continue;
        qWarning("The track of %s is made at the stop instead: %s",
            qUtf8Printable(recording->tracks[i].name), qUtf8Printable(error));
        track_targets[i].reset();
    }
}

// Every stretch decided while recording rested on all the blocks that arrived by its cutoff:
// none of them may have reached its file only later (which the save from the finished files
// would see, and this did not).
bool LiveSave::Impl::stamps_still_agree(const Recording& final_recording) const
{
    if (final_recording.tracks.size() != recording->tracks.size())
        return false;
    // A timing file the save from the finished files refuses has that save place its device
    // without times, which the stretches decided while recording did not.
    const std::vector<TimingLimits> limits
        = timing_limits(final_recording.placed_track_files(), final_recording.timeline);
    for (std::size_t i = 0; i < recording->tracks.size(); ++i) {
        const RecordedTrack& was = recording->tracks[i];
        const RecordedTrack& now = final_recording.tracks[i];
        if (was.spool_path != now.spool_path || was.timing_path != now.timing_path
            || was.rate != now.rate)
            return false;
        // A track kept without times is placed alike by both saves.
        if (now.timing_path.isEmpty())
            continue;
        if (check_timing_file(now.timing_path, limits[i]) == TimingUse::refused)
            return false;
        // The earliest arrival from each stretch's count of stamps on, in one pass.
        TimingReader reader(now.timing_path);
        QString error;
        if (!reader.open(&error))
            return false;
        std::vector<std::int64_t> earliest(decided.size(), KNOWN_ALL);
        BlockStamp s;
        std::int64_t index = 0;
        std::size_t first = 0; // stretches whose count is above index are not reached yet
        bool any_timed = false;
        std::uint64_t described = 0; // spool frames the timing file accounts for
        while (reader.next(&s)) {
            any_timed = any_timed || s.places_samples();
            if (s.has(BlockStamp::WRITTEN))
                described = std::max<std::uint64_t>(described, s.spool_frame + s.frames);
            while (first < decided.size() && decided[first].stamps_read[i] <= index)
                ++first;
            // Counts never decrease from one stretch to the next, so stretches [0, first) have
            // all counted up to here.
            if (first > 0)
                earliest[first - 1] = std::min(earliest[first - 1], s.arrival_ns);
            ++index;
        }
        if (!reader.error().isEmpty())
            return false;
        // Samples the timing file does not describe are placed only by the save from the
        // finished files, in the order they were recorded.
        const qint64 spooled = spool_frames(QFileInfo(now.spool_path).size(), now.channels);
        if (spooled > static_cast<qint64>(described) || (!any_timed && spooled > 0))
            return false;
        std::int64_t later = KNOWN_ALL;
        for (std::size_t e = decided.size(); e-- > 0;) {
            later = std::min(later, earliest[e]);
            if (later <= decided[e].cutoff_ns)
                return false;
        }
    }
    return true;
}

std::optional<SaveOutcome> LiveSave::Impl::close_and_publish(const SpoolSaveRequest& request)
{
    // Everything is mixed: the spool files' readers go now, as Windows deletes no file that is
    // still open, and the spool files are deleted once the file is in place.
    mix.reset();
    const std::uint64_t expected
        = static_cast<std::uint64_t>(placed) * 2u * static_cast<std::uint64_t>(choices.channels);
    if (target->data_bytes() != expected) {
        fail(QStringLiteral("the file holds %1 bytes of samples instead of %2")
                 .arg(target->data_bytes())
                 .arg(expected));
        return std::nullopt;
    }
    // As for a save from the spool files: a WAV file of its size, or FFmpeg's file with the
    // whole recording in it.
    QString error;
    if (!target->finish(&error)) {
        fail(error);
        return std::nullopt;
    }
    SaveOutcome outcome;
    // The spool files go once the recording and every track are proven: the caller's.
    const RecordingPublisher publisher(request.save_folder,
        recording_stem(recording_stamp(request.local_time)), [&outcome] { outcome.proven = true; });
    QString dest;
    if (!publisher.publish(work, *target, &dest, &error)) {
        fail(error);
        return std::nullopt;
    }
    outcome.kind = SaveOutcome::Kind::Saved;
    outcome.file_path = dest;
    outcome.size = target->size();
    publish_tracks(request, outcome);
    return outcome;
}

// Each track made while recording, proven as the recording's file was and put beside it under
// its own name; one that falls short is left out, and the save at the stop makes it from the
// spool files.
void LiveSave::Impl::publish_tracks(const SpoolSaveRequest& request, SaveOutcome& outcome)
{
    if (!request.separate_tracks)
        return;
    const std::uint64_t expected
        = static_cast<std::uint64_t>(placed) * 2u * static_cast<std::uint64_t>(choices.channels);
    const QString stem = QFileInfo(outcome.file_path).completeBaseName();
    for (std::size_t i = 0; i < track_targets.size(); ++i) {
        std::unique_ptr<FileTarget> t = std::move(track_targets[i]);
        if (!t || i >= request.recording.tracks.size())
            continue;
        const QString source = request.recording.tracks[i].name;
        if (source.isEmpty())
            continue;
        QString error;
        if (t->data_bytes() != expected) {
            error = QStringLiteral("the file holds %1 bytes of samples instead of %2")
                        .arg(t->data_bytes())
                        .arg(expected);
        } else if (t->finish(&error)) {
            TrackSave track;
            track.index = static_cast<int>(i);
            track.source = source;
            const RecordingPublisher publisher(request.save_folder,
                track_stem(stem, static_cast<int>(i) + 1, source),
                [&track] { track.proven = true; });
            QString dest;
            if (publisher.publish(work, *t, &dest, &error)) {
                track.file_path = dest;
                outcome.tracks.push_back(track);
                continue;
            }
        }
        qWarning("The track of %s is made from the spool files instead: %s", qUtf8Printable(source),
            qUtf8Printable(error));
    }
}

void LiveSave::Impl::discard()
{
    // The target lets go of its file and ends FFmpeg before the folder goes. The spool and
    // timing files are let go of too: a save from them may delete them next, which Windows
    // refuses while a file is open.
    target.reset();
    sink = nullptr;
    track_targets.clear();
    mix.reset();
    placer.reset();
    work.remove();
}

LiveSave::LiveSave(
    std::shared_ptr<const CaptureProgress> capture, SaveChoices choices, LiveSaveTuning tuning)
    : m(std::make_unique<Impl>())
{
    m->capture = std::move(capture);
    m->choices = std::move(choices);
    m->choices.channels = m->choices.channels == 2 ? 2 : 1;
    m->tuning = tuning;
    m->format = output_format_for_key(m->choices.format_key);
}

LiveSave::~LiveSave()
{
    {
        std::lock_guard<std::mutex> lock(m->wake_mutex);
        m->stopping = true;
    }
    m->wake.notify_all();
    if (m->thread.joinable())
        m->thread.join();
    // The thread cleaned up after itself; this is for one that never ran.
    m->discard();
}

void LiveSave::start()
{
    if (!m->thread.joinable())
        m->thread = std::thread([this] { m->run(); });
}

double LiveSave::made_seconds() const { return m->made_seconds.load(); }

QString LiveSave::failure() const { return m->failure(); }

std::optional<SaveOutcome> LiveSave::finish(
    const SpoolSaveRequest& request, const SaveProgress& progress)
{
    std::optional<SaveOutcome> result;
    {
        std::unique_lock<std::mutex> lock(m->wake_mutex);
        if (m->thread.joinable() && !m->finish_done) {
            m->finish_request = &request;
            m->finish_progress = progress;
            m->wake.notify_all();
            m->wake.wait(lock, [this] { return m->finish_done; });
            result = std::move(m->finish_result);
            m->finish_result.reset();
        }
    }
    if (m->thread.joinable())
        m->thread.join();
    if (!result && m->failure().isEmpty())
        m->fail(QStringLiteral("it never began"));
    return result;
}

std::optional<SaveOutcome> LiveSave::Impl::finish_here(
    const SpoolSaveRequest& request, const SaveProgress& progress)
{
    if (!recording || !placer)
        return std::nullopt;
    const SaveChoices& asked = request;
    if (asked.save_folder != choices.save_folder || asked.format_key != choices.format_key
        || asked.channels != choices.channels || asked.sample_rate != choices.sample_rate
        || (format && format->takes_bit_rate && asked.bitrate_kbps != choices.bitrate_kbps)) {
        fail(QStringLiteral("the save asks for another file than the one made"));
        return std::nullopt;
    }
    // Stretches decided without a single timed block: a capture that keeps no times, which is
    // saved by the older rule.
    if (!decided.empty() && !placer->any_timed()) {
        fail(QStringLiteral("the blocks carried no times"));
        return std::nullopt;
    }
    if (!stamps_still_agree(request.recording)) {
        fail(QStringLiteral(
            "a block reached its timing file after it was placed, or a timing file does not "
            "describe every spooled sample"));
        return std::nullopt;
    }
    if (!advance(request.recording.timeline, KNOWN_ALL, progress))
        return std::nullopt;
    if (!placer->any_timed() || !sink) {
        fail(QStringLiteral("the blocks carried no times"));
        return std::nullopt;
    }
    std::optional<SaveOutcome> saved = close_and_publish(request);
    if (saved) {
        QMutexLocker lock(&failure_mutex);
        failure_text.clear();
    }
    return saved;
}

SaveOutcome save_at_stop(
    const SpoolSaveRequest& request, LiveSave* live, const SaveProgress& progress)
{
    // Never backwards, whichever producer reports, and whole at the end.
    double reached = 0.0;
    const SaveProgress forward = progress ? SaveProgress([&progress, &reached](double f) {
        reached = std::max(reached, f);
        progress(reached);
    })
                                          : SaveProgress();
    if (live) {
        // What the live save could not make of the separate tracks is made from the spool
        // files after it.
        const double live_share = request.separate_tracks ? 0.5 : 1.0;
        const SaveProgress live_progress = forward
            ? SaveProgress([&forward, live_share](double f) { forward(f * live_share); })
            : SaveProgress();
        if (std::optional<SaveOutcome> saved = live->finish(request, live_progress)) {
            complete_spooled_save(request, *saved, forward, live_share);
            if (forward)
                forward(1.0);
            return *saved;
        }
    }
    return save_spooled_recording(request, forward);
}
