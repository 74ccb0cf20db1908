#pragma once

#include "core/pcm_buffer.h"
#include "engine/audio_backend.h"
#include "engine/block_timing.h"
#include "engine/capture_progress.h"
#include "engine/capture_unit.h"
#include "engine/device_rules.h"
#include "engine/level_meter.h"
#include "engine/mic_level_control.h"
#include "engine/recording.h"
#include "engine/sample_ring.h"
#include "engine/server_stream_map.h"
#include "engine/spool_file.h"
#include "engine/timeline.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// What went wrong while a recording ran; read once the worker's thread has ended.
// Audio a device's callback had to drop because the ring was full (the disk fell behind).
struct DroppedAudio {
    QString device;
    quint64 blocks = 0;
    double seconds = 0.0;
};

struct CaptureReport {
    std::vector<DroppedAudio> dropped; // only devices that dropped any
    QStringList lost_devices;          // streams that went inactive mid-recording
    QStringList unresponsive_devices;  // streams whose stop never returned
    QStringList unopened_devices;      // ticked devices that could not be opened
    bool cut_short = false;            // a spool write or close failed
    bool write_failed = false;         // the cut was a failed write (a full disk, a write error)
    QString cut_short_reason;          // names the spool file
};

// What the owner of a recording may tune beyond its own choices.
struct CaptureTuning {
    // An input (not a loopback capture) whose callbacks stop for this long counts as lost: a
    // sound server that dies can leave a stream "active" and waiting forever.
    int silent_loss_ms = 5000;
    // Samples get_all_data() mixes at a time.
    std::size_t mix_chunk_samples = MIX_CHUNK_SAMPLES;
    // Runs on the worker's thread when a device did not open: waits until the owner has let go
    // of the devices it held for other uses (the window's level monitor listens to them while
    // idle), after which those devices are tried once more. A device that only one stream may
    // have open at a time opens then; the others never wait for it.
    std::function<void()> release_devices;
    // After the stop, a program clock that stands still (a test's) would keep the streams
    // running on for good: real time ends that run-on after this long.
    int stop_linger_real_ms = 3000;
    // Gives the part of the spool files' names that is otherwise random; empty: random.
    std::function<QString()> spool_name_part;
};

// "录音错误: {reason}", the text of every error that ends or refuses a recording.
QString recording_error_text(const QString& reason);

// Records a set of input devices at once: one PortAudio input stream and one spool file of
// mono 16-bit samples per device, each device a CaptureUnit. One worker serves one recording;
// a device may join it while it runs.
//
// Who owns what, by thread:
// - The GUI thread makes the worker, starts, pauses, resumes and stops it, adds devices to it,
//   and reads the level meters and sets the volumes at any time. The units that hold those are
//   made with the worker or by add_device and never move; the list of them is guarded by a
//   mutex that only those look-ups and add_device take, never a callback. Everything else it
//   reads (the paths and rates, finished_recording(), capture_report()) only once the thread
//   has ended.
// - The worker's thread (run) classifies and opens the devices (listing the program's own
//   streams on the sound server around each, to know which is whose), moves what the rings hold
//   into the spool files every STEP_MS, opens the devices that join, watches the streams, reads
//   the server's news and writes the recovery manifest. It alone touches streams, the units'
//   records and the files.
// - The audio threads run CallbackState::process: they only convert and queue, and read the
//   flags as atomics. They never allocate, lock or touch the disk.
// Rare events (a lost device, a failed write, the streams' rate) cross to the GUI thread as
// queued signals; levels cross as atomics that the window's clock reads.
class AudioRecorderThread : public QThread {
    Q_OBJECT

    // The flags the callbacks read. Kept apart from the worker, because a stream that would not
    // stop keeps calling back after the worker is gone; its flags and state are then left
    // allocated on purpose.
    struct CallbackFlags {
        std::atomic<bool> running { false };
        std::atomic<bool> paused { false };
    };
    CallbackFlags* const _flags;

public:
    using CallbackState = CaptureUnit::CallbackState;

    // One started stream; the rest of what is known of its device is in its unit.
    struct StreamEntry {
        AudioStreamHandle stream = nullptr;
        int ch = 1;
        int sr = 0;
        double vol = 1.0;              // the volume factor the stream started with
        CaptureUnit* device = nullptr; // owned by the worker, outlives the entry
    };

    static constexpr int FRAMES_PER_BUFFER = CaptureUnit::FRAMES_PER_BUFFER;
    static constexpr int RING_SECONDS = CaptureUnit::RING_SECONDS;
    // How long stop() waits for the thread to end. The streams get all of it but the last
    // second, which is left for draining the rings and closing the spool files.
    static constexpr int STOP_TIMEOUT_MS = 3000;
    static constexpr int STREAM_STOP_TIMEOUT_MS = STOP_TIMEOUT_MS - 1000;
    // The worker's step: rings drained, streams checked, joining devices opened.
    static constexpr int STEP_MS = 50;
    // After the stop, the streams run on at most this long on the program's clock, until every
    // device has delivered what it captured up to the stop (its blocks reach the program a little
    // after capture).
    static constexpr int STOP_LINGER_MS = 300;
    // However late the worker comes to the run-on (a device that joined just then took its
    // time), the devices are given this much real time to deliver up to the stop.
    static constexpr int STOP_LINGER_LEAST_MS = 100;
    static constexpr std::int64_t CUT_MARGIN_NS = CaptureUnit::CUT_MARGIN_NS;
    // A source's removal reaches the program a little after the server moved its streams away:
    // the track ends this much before the news, so that nothing of another source gets in.
    static constexpr std::int64_t GONE_MARGIN_NS = 100'000'000;
    // What a pass over the rings vouches for: every block that arrived this long before it began.
    static constexpr std::int64_t STAMPS_KNOWN_MARGIN_NS = 1'000'000'000;
    static constexpr double INPUT_GAIN = CaptureUnit::INPUT_GAIN;
    static constexpr double LOOPBACK_GAIN = CaptureUnit::LOOPBACK_GAIN;

    AudioRecorderThread(QList<int> device_indices, int sample_rate, int channels,
        QMap<int, int> device_volumes = {}, QObject* parent = nullptr, CaptureTuning tuning = {});
    // Never destroys a running thread: clears is_running and waits for the body to end.
    ~AudioRecorderThread() override;

    // Device rules that need no instance; see device_rules.h.
    static bool _is_wasapi_device(int dev_idx);
    static bool _is_loopback_device(int dev_idx);
    static int _get_output_device_samplerate(int loopback_dev_idx);
    int _get_supported_sample_rate(int dev_idx, int channels) const;

    // From orig_sr to target_sr by the mixdown's band-limited filter.
    static std::vector<double> _resample(
        const std::vector<double>& audio, int orig_sr, int target_sr);

    // Raises is_running, then starts the thread, so that an immediate stop() is never lost.
    // The recording's time line starts at origin_ns on the steady clock (the moment record was
    // pressed, which the checks before the start may have made a little earlier), or here when
    // it is 0 or still to come.
    void start(std::int64_t origin_ns = 0);
    // Clears is_running and waits at most STOP_TIMEOUT_MS for the thread to end. The thread
    // itself always ends in bounded time, even when a stream's stop never returns.
    void stop();
    // Ends the time line now, or where `active_limit` seconds had been recorded when that was
    // earlier (an automatic stop after a duration), and clears is_running. The first call
    // counts; stop() makes one when none was made.
    void request_stop(std::optional<double> active_limit = std::nullopt);
    // The streams keep running; what they capture from now until resume() is left out of every
    // track alike.
    // at_ns: when the pause was asked for on the steady clock, if earlier than now (a pause
    // pressed while the recording's checks ran); 0 for now.
    void pause(std::int64_t at_ns = 0);
    void resume();
    // GUI thread, while the recording runs (paused or not): the device joins the recording at
    // this volume in percent. Its meter and volume are there as soon as this returns; the
    // worker's thread opens it by the same rules as the devices it started with, and its track
    // holds what it captures from then on, silent before. A device that cannot be opened is
    // told by device_open_failed() and listed among the unopened devices; the recording goes on.
    // The device must not be held by another stream of ours (the owner lets go of it first).
    // False, and nothing done, when the device is part of the recording already or the
    // recording was stopped or never started. A device whose join the stop overtakes before the
    // worker could open it captures nothing and is left out of the recording.
    bool add_device(int dev_idx, int volume_percent);
    // The devices the recording was asked for, each once: those it started with, in their
    // order, then those that joined. Any thread.
    QList<int> recorded_devices() const;
    // The time line so far; any thread.
    Timeline timeline() const;
    // How far the capture has got, for a live save that follows it; any thread, and it may be
    // kept past the worker's end. Its recording grows by a track when a device joins.
    std::shared_ptr<const CaptureProgress> progress() const { return _progress; }
    // The sound server's news (ServerSourceWatch), in the order it came; any thread. A device
    // counts as lost from at_ns on when the server moved its stream to another source, or
    // removed the source it records: the server moves such a stream elsewhere, and that
    // source's audio is kept out of the track. A device's stream is known whatever the device's
    // name (an ALSA PCM of the pulse plugin, `default`): the worker lists this process's streams
    // on the server as each device's stream opens and starts.
    // The source of this name and index was removed.
    void source_removed(const QString& source_name, std::uint32_t source_index, qint64 at_ns);
    // A capture stream of this process is on this source: new, or moved there.
    void stream_on_source(std::uint32_t stream, std::uint32_t source, qint64 at_ns);
    // A capture stream of this process is gone.
    void stream_removed(std::uint32_t stream, qint64 at_ns);

    // Mixes the spool files into one PCM buffer at get_actual_sample_rate() and deletes them.
    // Waits for the thread to end first. Empty when nothing was recorded; empty with *error set
    // when a spool file could not be read (the spool files are then kept).
    PcmBuffer get_all_data(QString* error = nullptr);
    // The recording as its spool files hold it, in device order (the devices that joined after
    // the others): the very value the recovery manifest stores. For after the thread has ended
    // (or from the worker's own thread).
    Recording finished_recording() const;
    // The spool files with their rates, in device order; for after the thread has ended.
    std::vector<MixTrack> spooled_tracks() const;
    int get_actual_sample_rate() const;
    // The device's level meter, for the window's clock tick; nullptr for a device not recorded.
    // It never moves, so any thread may read it at any time.
    LevelMeter* level_meter(int dev_idx) const;
    // Any thread, at any time: the device's volume in percent from now on. A running stream
    // takes it with its next block; a stream that opens later opens with it. 0 mutes the device
    // (its track goes on, silent). Ignored for a device not recorded.
    void set_volume(int dev_idx, int percent);
    // The volume last set, in percent: the one given at construction or to add_device until
    // set_volume.
    int volume(int dev_idx) const;

    // Recorded in the recovery manifest so that a recording cut off by a crash can be saved as
    // it would have been (with each source's own file beside it, separate_tracks). Set before
    // start().
    void set_output_format(const QString& format_key, int bit_rate, bool separate_tracks = false);
    // What the microphones' tracks are cleaned of, recorded in the manifest for the same
    // reason. Set before start().
    void set_mic_cleaning(bool echo_cancel, bool noise_suppress);
    // The manifest written when the recording started; empty before, or when none was written.
    QString manifest_path() const;
    // Meaningful once the thread has ended.
    CaptureReport capture_report() const;

    // Arguments, stored under the same names.
    const QList<int> device_indices;
    const int sample_rate;
    const int channels;
    const QMap<int, int> device_volumes;

    std::atomic<bool>& is_running;
    std::atomic<bool>& is_paused;

    // What the worker's thread made of the recording, for after it has ended: the started
    // streams, the open spool files, the spool files' paths in device order (a path is listed only
    // once its file was created) and the rates the streams opened at.
    std::vector<StreamEntry> streams;
    // The spool files open while the recording runs, by device; owned by their units.
    std::map<int, const SpoolFile*> _dev_files;
    std::vector<std::pair<int, QString>> _dev_paths;
    QMap<int, int> _dev_sr;
    std::optional<int> _actual_stream_rate;

signals:
    void error_signal(const QString& msg);
    // The recording never began (no stream opened, a spool file could not be made): after the
    // error_signal that says why, and instead of streams_opened. Nothing was recorded.
    void start_failed();
    // A stream stopped delivering for good (its device went away); the others go on.
    void device_lost(const QString& name, int dev_idx);
    // A ticked device could not be opened while others were, at the start or when it joined;
    // the recording goes on without it.
    void device_open_failed(const QString& name, const QString& reason);
    // The device's timing file could not be made: it records without block times, placed by
    // the order of its samples alone.
    void timing_unavailable(const QString& name);
    // Every stream is gone; the recording should be stopped and saved.
    void all_devices_lost();
    // The device's ring overflowed and audio was dropped (the disk fell far behind); once per
    // device and recording. The recording goes on.
    void audio_dropped(const QString& name);
    // A spool write failed (disk full or any write error): nothing more can be recorded, the
    // recording should be stopped and what reached the disk saved.
    void capture_failed(const QString& message);
    // The system's default output device changed while these devices captured the computer's
    // sound: each goes on from the output device it opened. Once per change.
    void default_output_changed(const QStringList& names);
    // From the worker thread once its streams are open: the rate the recording will have.
    void streams_opened(int actual_rate);
    // Someone deleted spool files or the manifest while the recording ran; they have been made
    // again from what the open files still held. Once per recording.
    void spool_files_removed();
    // No recovery manifest could be written: a crash would lose this recording. It goes on;
    // once per recording.
    void manifest_failed();

protected:
    void run() override;

private:
    // The steps of run(), in their order.
    void _reset_for_run();
    // The spool folder, checked; throws when it cannot take spool files.
    QString _checked_spool_folder() const;
    // Every spool file exists before the first stream opens; throws when one cannot be made.
    void _create_spool_files();
    // Opens every device, then starts them back to back.
    void _open_and_start_devices();
    // No stream opened: says why, naming every device.
    void _report_no_device();
    // Names the devices that did not open; the recording goes on without them.
    void _report_unopened(CaptureUnit& unit);
    // Writes the manifest and tells the owner the recording has begun.
    void _begin_recording(qint64 start_ms);
    void _capture_loop();
    // Runs the streams on after the stop until every device delivered its audio up to the stop,
    // or STOP_LINGER_MS after the stop was asked for.
    void _linger_after_stop();
    // Stops and closes everything, drains the rings and closes the spool files.
    void _finish_run();

    // The devices that joined since the last step enter the recording.
    void _take_joins();
    // Lets no more devices join; those still waiting are left out.
    void _close_joins();
    // The options every unit of this recording opens with.
    CaptureUnit::OpenRequest _open_request() const;
    // A started unit enters streams and _dev_sr.
    void _enter_started(CaptureUnit& unit);
    // The unit with this device among those of the recording, or null; the worker's thread,
    // or after it has ended.
    CaptureUnit* _unit(int dev_idx) const;
    // Any thread: the unit with this device, or null.
    CaptureUnit* _find_unit(int dev_idx) const;

    // Writes the manifest again when the recording was paused or resumed since it was written.
    void _note_timeline_changes();
    // Writes the recording's manifest to path (again, after a loss); false when that failed,
    // which only costs what a crash would then lose.
    bool _write_manifest(const QString& path);
    // Writes the manifest again where it was written, once one was.
    void _rewrite_manifest();
    void _report_manifest_failure();
    // Moves what the rings hold into the spool files and hands it to the system.
    void _drain_rings();
    // Makes again, under a new name, a spool file that was deleted under us, with everything
    // it held; false (with the recording cut, as for a failed write) when that fails.
    bool _replace_spool_file(CaptureUnit& unit);
    // A deleted spool file or manifest is made again, and the owner told once.
    void _check_spool_files();
    void _check_streams();
    // Stops every stream within STREAM_STOP_TIMEOUT_MS, closes those that stopped and abandons
    // the rest.
    void _stop_streams();
    void _close_spool_files();
    // Notes a failed spool write or close, once; the first reason is kept.
    void _report_cut(const QString& reason, bool write_failed);

    const CaptureTuning _tuning;
    // Every device the worker was asked for, each once, in its order; made by the constructor
    // and add_device, destroyed with the worker (never, after a stream was abandoned). The
    // vector changes under _units_mutex only, and the GUI thread reads it under it too.
    mutable QMutex _units_mutex;
    std::vector<std::unique_ptr<CaptureUnit>> _units;
    std::vector<CaptureUnit*> _joining; // under _units_mutex: taken by the worker's next step
    bool _joins_open = false;           // under _units_mutex
    // The units of the running recording in device order; the worker's thread alone.
    std::vector<CaptureUnit*> _recording;
    QString _spool_folder; // checked when the recording started
    QString _format_key = QStringLiteral("mp3");
    int _bit_rate = 0;
    bool _separate_tracks = false;
    bool _echo_cancel = false;
    bool _noise_suppress = false;
    QDateTime _start_time;
    struct ServerNews {
        enum class Kind { source_removed, stream_on, stream_removed };
        Kind kind = Kind::source_removed;
        QString source_name;
        std::uint32_t source = 0;
        std::uint32_t stream = 0;
        qint64 at_ns = 0;
    };
    QMutex _news_mutex;
    std::vector<ServerNews> _server_news; // under _news_mutex, in the order it came
    void _post_news(ServerNews news);
    // Marks the devices whose source the server removed, or whose stream it moved elsewhere,
    // as lost, their tracks cut there.
    void _take_server_news();
    // The device's track ends at at_ns, less the margin for the news' delay.
    void _mark_gone(int dev_idx, qint64 at_ns);
    // Runs a step that opens or starts the unit's stream between two listings of this process's
    // streams on the sound server, with no other stream of ours opening meanwhile, so that what
    // appeared is known as the unit's. The step's own outcome.
    bool _followed(CaptureUnit& unit, const std::function<bool()>& step);
    // Lists this process's streams on the sound server for the map; the worker's thread.
    void _list_server_streams(int owner);
    // Null when there is no server to ask, or it did not answer once in this recording.
    std::unique_ptr<ServerStreamLister> _stream_lister;
    ServerStreamMap _server_streams; // the worker's thread
    mutable QMutex _timeline_mutex;
    Timeline _timeline; // under _timeline_mutex
    // Under _timeline_mutex: when the stop ended the time line, on the program's clock (an end
    // after a duration may lie earlier).
    std::int64_t _stop_asked_ns = 0;
    // A copy of the time line and how far the timing files are written, for followers.
    std::shared_ptr<CaptureProgress> _progress = std::make_shared<CaptureProgress>();
    std::atomic<int> _timeline_changes { 0 }; // pauses and resumes, for the manifest
    int _timeline_written = 0;
    std::int64_t _manifest_known_until_ns = 0; // the manifest's known_until_ns, when written
    QString _manifest_path;                    // under _report_mutex
    // The manifest was written once, so it is written again when a device is lost or joins.
    bool _manifest_written = false;
    bool _spool_failed = false;
    bool _all_lost_sent = false;
    // The backend's count of default output changes the recording has told of.
    std::uint64_t _output_changes_seen = 0;
    bool _removal_reported = false;
    bool _manifest_failure_reported = false;
    bool _abandoned_any = false;
    mutable QMutex _report_mutex;
    CaptureReport _report;
};
