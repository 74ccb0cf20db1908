#pragma once

#include "core/pcm_buffer.h"
#include "engine/audio_backend.h"
#include "engine/block_timing.h"
#include "engine/capture_progress.h"
#include "engine/device_rules.h"
#include "engine/level_meter.h"
#include "engine/mic_level_control.h"
#include "engine/recording.h"
#include "engine/sample_ring.h"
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
#include <chrono>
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
};

// "录音错误: {reason}", the text of every error that ends or refuses a recording.
QString recording_error_text(const QString& reason);

// Records a set of input devices at once: one PortAudio input stream and one spool file of
// mono 16-bit samples per device. One worker serves one recording.
//
// Who owns what, by thread:
// - The GUI thread makes the worker, starts, pauses, resumes and stops it, and reads the level
//   meters and sets the volumes at any time (both are made with the worker and never move).
//   Everything else it reads (the paths and rates, finished_recording(), capture_report()) only
//   once the thread has ended.
// - The worker's thread (run) makes one DeviceCapture per device, opens the streams, moves what
//   the rings hold into the spool files every STEP_MS, watches the streams and writes the
//   recovery manifest. It alone touches streams, the device records and the files.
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
    struct CallbackState;
    struct DeviceCapture;

    // One open stream; the rest of what is known of its device is in its DeviceCapture.
    struct StreamEntry {
        AudioStreamHandle stream = nullptr;
        int ch = 1;
        int sr = 0;
        double vol = 1.0;                // the volume factor the stream opened with
        DeviceCapture* device = nullptr; // owned by the worker, outlives the entry
    };

    // PortAudio is asked for blocks of this many frames; a larger block is worked in pieces.
    static constexpr int FRAMES_PER_BUFFER = 1024;

    // Queued audio per stream: at least this long at the stream's rate before blocks drop. A
    // disk that stalls for a few seconds (a busy network drive, a sleeping disk) costs nothing;
    // 20 s of 48 kHz mono is under 2 MiB.
    static constexpr int RING_SECONDS = 20;
    // How long stop() waits for the thread to end. The streams get all of it but the last
    // second, which is left for draining the rings and closing the spool files.
    static constexpr int STOP_TIMEOUT_MS = 3000;
    static constexpr int STREAM_STOP_TIMEOUT_MS = STOP_TIMEOUT_MS - 1000;
    // The worker's step: rings drained, streams checked.
    static constexpr int STEP_MS = 50;
    // After the stop, the streams run on at most this long, until every device has delivered
    // what it captured up to the stop (its blocks reach the program a little after capture).
    static constexpr int STOP_LINGER_MS = 300;
    // A block kept or left out by its capture time is judged with this much to spare, so that
    // no sample of the recorded time is lost to an error in the host's times; the mixdown cuts
    // at the exact moments.
    static constexpr std::int64_t CUT_MARGIN_NS = 200'000'000;
    // A source's removal reaches the program a little after the server moved its streams away:
    // the track ends this much before the news, so that nothing of another source gets in.
    static constexpr std::int64_t GONE_MARGIN_NS = 100'000'000;
    // What a pass over the rings vouches for: every block that arrived this long before it began.
    static constexpr std::int64_t STAMPS_KNOWN_MARGIN_NS = 1'000'000'000;

    // The most gain before the volume factor. A microphone delivers a weak signal that wants
    // lifting, and its level control lowers the gain for loud input so that it is never clipped;
    // a device that carries the computer's sound is a digital copy of what plays, already near
    // full scale, and keeps its level.
    static constexpr double INPUT_GAIN = 10.0;
    static constexpr double LOOPBACK_GAIN = 1.0;

    // Per-stream state of the block callback. Made fresh for every stream about to open and
    // kept until the worker is destroyed, which is after its stream has been closed (or never,
    // for a stream that would not stop).
    struct CallbackState {
        const std::atomic<bool>* running = nullptr; // the owner's flags
        const std::atomic<bool>* paused = nullptr;
        int ch = 1;
        // The volume factor; the window may change it while the stream runs, so it is read
        // once per block.
        std::atomic<double> vol { 1.0 };
        double hp_alpha = 0.995;
        MicLevelControl level_control { INPUT_GAIN, true, 48000 }; // the gain stage
        double hp_prev_in = 0.0;
        double hp_prev_out = 0.0;
        std::vector<int16_t> samples;     // conversion buffer, sized when the stream opens
        std::unique_ptr<SampleRing> ring; // made when the stream opens, drained by the worker
        std::atomic<quint64> dropped_blocks { 0 };
        std::atomic<quint64> dropped_frames { 0 };
        std::atomic<quint64> callbacks { 0 }; // every call, paused or not: the stream is alive
        LevelMeter* meter = nullptr;          // the device's meter, owned by the worker
        int rate = 0;
        // When each piece was captured, paired in order with the pieces in the ring; made when
        // the stream opens, drained by the worker.
        std::unique_ptr<StampRing> stamps;
        std::uint64_t device_frames = 0; // frames delivered so far, every block counted

        static_assert(std::atomic<double>::is_always_lock_free, "the callback may not take a lock");

        // Runs on the audio thread: mixes the block to mono, filters, amplifies and queues it
        // in the ring with its stamp, whether paused or not (the worker judges each block by
        // its time). A block that does not fit is dropped and counted; its stamp says so.
        void process(
            const float* input, unsigned long frames, const AudioBlockTime& time = {}) noexcept;
    };

    // Everything the worker knows of one device during one recording: made when the recording
    // starts, read by every step after, on the worker's thread only.
    struct DeviceCapture {
        int dev_idx = -1;
        QString name;     // the device's own name, or "设备 N"
        DeviceClass cls;  // classified once, when the recording starts
        int volume = 100; // percent, as the recording started
        QString spool_path;
        SpoolFile* file = nullptr;         // in _dev_files while the recording runs
        std::unique_ptr<SpoolFile> timing; // the stamps of the blocks, beside the spool file
        std::uint64_t spool_frames = 0;    // samples written to the spool file
        // steady_clock_ns() by which the newest block's capture had ended; 0 before the first
        // timed block.
        std::int64_t captured_until_ns = 0;
        // steady_clock_ns() from which its source was gone (the server may have moved the
        // stream elsewhere): nothing captured from then on is its audio. 0 while it is there.
        std::int64_t gone_ns = 0;
        AudioStreamHandle opened = nullptr; // open and not yet started
        int ch = 1;                         // the stream's channels
        std::vector<int> other_rates;       // candidate rates not tried yet
        LevelMeter* meter = nullptr;        // in _meters, for the life of the worker
        CallbackState* state = nullptr;     // of the stream that opened, if one did
        int rate = 0;                       // the stream's rate once it opened
        QString open_error;                 // why it did not open, from the audio library
        bool lost = false;
        bool dropped_reported = false;
        quint64 seen_callbacks = 0;
        std::chrono::steady_clock::time_point last_callback {};

        double fixed_gain() const { return cls.computer_sound ? LOOPBACK_GAIN : INPUT_GAIN; }
        // Only a gain above 1.0 needs its level controlled.
        MicLevelControl level_control(int rate) const
        {
            return MicLevelControl(fixed_gain(), fixed_gain() > 1.0, rate);
        }
    };

    AudioRecorderThread(QList<int> device_indices, int sample_rate, int channels,
        QMap<int, int> device_volumes = {}, QObject* parent = nullptr, CaptureTuning tuning = {});
    // Never destroys a running thread: clears is_running and waits for the body to end.
    ~AudioRecorderThread() override;

    // Device rules that need no instance; see device_rules.h.
    static bool _is_wasapi_device(int dev_idx);
    static bool _is_loopback_device(int dev_idx);
    static int _get_output_device_samplerate(int loopback_dev_idx);
    int _get_supported_sample_rate(int dev_idx, int channels) const;

    // Linear interpolation from orig_sr to target_sr without filtering; the mixdown's rule.
    static std::vector<double> _resample(
        const std::vector<double>& audio, int orig_sr, int target_sr);

    // Raises is_running, then starts the thread, so that an immediate stop() is never lost.
    // The recording's time line starts here: the moment record was pressed.
    void start();
    // Clears is_running and waits at most STOP_TIMEOUT_MS for the thread to end. The thread
    // itself always ends in bounded time, even when a stream's stop never returns.
    void stop();
    // Ends the time line now, or where `active_limit` seconds had been recorded when that was
    // earlier (an automatic stop after a duration), and clears is_running. The first call
    // counts; stop() makes one when none was made.
    void request_stop(std::optional<double> active_limit = std::nullopt);
    // The streams keep running; what they capture from now until resume() is left out of every
    // track alike.
    void pause();
    void resume();
    // The time line so far; any thread.
    Timeline timeline() const;
    // How far the capture has got, for a live save that follows it; any thread, and it may be
    // kept past the worker's end.
    std::shared_ptr<const CaptureProgress> progress() const { return _progress; }
    // The sound server removed the source of this name at steady time at_ns. A device that
    // records it counts as lost from then on: the server moves such a stream to another source,
    // whose audio is kept out of the track. Any thread.
    void source_removed(const QString& source_name, qint64 at_ns);

    // Mixes the spool files into one PCM buffer at get_actual_sample_rate() and deletes them.
    // Waits for the thread to end first. Empty when nothing was recorded; empty with *error set
    // when a spool file could not be read (the spool files are then kept).
    PcmBuffer get_all_data(QString* error = nullptr);
    // The recording as its spool files hold it, in device order: the very value the recovery
    // manifest stores. For after the thread has ended (or from the worker's own thread).
    Recording finished_recording() const;
    // The spool files with their rates, in device order; for after the thread has ended.
    std::vector<MixTrack> spooled_tracks() const;
    int get_actual_sample_rate() const;
    // The device's level meter, for the window's clock tick; nullptr for a device not recorded.
    // Made with the worker and never moved, so any thread may read it at any time.
    LevelMeter* level_meter(int dev_idx) const;
    // Any thread, at any time: the device's volume in percent from now on. A running stream
    // takes it with its next block; a stream that opens later opens with it. 0 mutes the device
    // (its track goes on, silent). Ignored for a device not in the list.
    void set_volume(int dev_idx, int percent);
    // The volume last set, in percent: the one given at construction until set_volume.
    int volume(int dev_idx) const;

    // Recorded in the recovery manifest so that a recording cut off by a crash can be saved as
    // it would have been. Set before start().
    void set_output_format(const QString& format_key, int bit_rate);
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

    std::vector<StreamEntry> streams;
    std::map<int, std::unique_ptr<SpoolFile>> _dev_files;
    // Device-list order; a path is listed only once its file was created.
    std::vector<std::pair<int, QString>> _dev_paths;
    QMap<int, int> _dev_sr;
    std::optional<int> _actual_stream_rate;

signals:
    void error_signal(const QString& msg);
    // The recording never began (no stream opened, a spool file could not be made): after the
    // error_signal that says why, and instead of streams_opened. Nothing was recorded.
    void start_failed();
    // A stream stopped delivering for good (its device went away); the others go on.
    void device_lost(const QString& name);
    // A ticked device could not be opened while others were; the recording goes on without it.
    void device_open_failed(const QString& name, const QString& reason);
    // Every stream is gone; the recording should be stopped and saved.
    void all_devices_lost();
    // The device's ring overflowed and audio was dropped (the disk fell far behind); once per
    // device and recording. The recording goes on.
    void audio_dropped(const QString& name);
    // A spool write failed (disk full or any write error): nothing more can be recorded, the
    // recording should be stopped and what reached the disk saved.
    void capture_failed(const QString& message);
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
    static void _callback_trampoline(
        const float* input, unsigned long frames, const AudioBlockTime& time, void* user_data);
    CallbackState* _make_callback(const DeviceCapture& device, int ch, int rate);
    // Opens the device at the first of its candidate rates that opens, without starting it; a
    // device that takes none is left out of the recording.
    void _open_device(DeviceCapture& device);
    // Opens one stream; false when that fails, with nothing left open.
    bool _open_stream(DeviceCapture& device, int ch, int rate);
    // Opens the device at the next of its remaining candidate rates that it supports and that
    // opens, if any.
    void _open_next_rate(DeviceCapture& device);
    // Starts the opened stream and records it in streams and _dev_sr; one that will not start
    // is closed and the device's other rates tried (opened and started at once).
    void _start_device(DeviceCapture& device);
    // The timing file beside a spool file, its header written; nullptr when it cannot be made
    // (the recording goes on, its blocks then placed by their order alone).
    std::unique_ptr<SpoolFile> _create_timing_file(const QString& spool_path);
    // Writes the manifest again when the recording was paused or resumed since it was written.
    void _note_timeline_changes();
    // Whether a block goes to the spool file: one wholly outside the recorded time (paused,
    // before the start, after the stop) by its capture time does not; an untimed block follows
    // the flags its callback saw.
    static bool _keeps_block(const BlockStamp& stamp, int rate, const Timeline& timeline);
    // Runs the streams on after the stop until every device delivered its audio up to the stop.
    void _linger_after_stop();
    // Writes the recording's manifest to path (again, after a loss); false when that failed,
    // which only costs what a crash would then lose.
    bool _write_manifest(const QString& path);
    void _report_manifest_failure();
    // Moves what the rings hold into the spool files and hands it to the system.
    void _drain_rings();
    // Makes again, under a new name, a spool file that was deleted under us, with everything
    // it held; false (with the recording cut, as for a failed write) when that fails.
    bool _replace_spool_file(DeviceCapture& device);
    // A deleted spool file or manifest is made again, and the owner told once.
    void _check_spool_files();
    void _check_streams();
    // Stops every stream within STREAM_STOP_TIMEOUT_MS, closes those that stopped and abandons
    // the rest.
    void _stop_streams();
    void _close_spool_files();
    // Notes a failed spool write or close, once; the first reason is kept.
    void _report_cut(const QString& reason, bool write_failed);
    const DeviceCapture* _device(int dev_idx) const;

    const CaptureTuning _tuning;
    // One per distinct device of the list, made at each start of run().
    std::vector<std::unique_ptr<DeviceCapture>> _devices;
    std::vector<std::unique_ptr<CallbackState>> _callback_states;
    QString _format_key = QStringLiteral("mp3");
    int _bit_rate = 0;
    QDateTime _start_time;
    QMutex _gone_mutex;
    std::vector<std::pair<QString, qint64>> _gone_sources; // under _gone_mutex
    // Marks the devices whose source the server removed as lost, their tracks cut there.
    void _take_gone_sources();
    mutable QMutex _timeline_mutex;
    Timeline _timeline; // under _timeline_mutex
    // A copy of the time line and how far the timing files are written, for followers.
    std::shared_ptr<CaptureProgress> _progress = std::make_shared<CaptureProgress>();
    std::atomic<int> _timeline_changes { 0 }; // pauses and resumes, for the manifest
    int _timeline_written = 0;
    QString _manifest_path; // under _report_mutex
    // The manifest was written once, so it is written again when a device is lost.
    bool _manifest_written = false;
    bool _spool_failed = false;
    bool _all_lost_sent = false;
    bool _removal_reported = false;
    bool _manifest_failure_reported = false;
    bool _abandoned_any = false;
    mutable QMutex _report_mutex;
    CaptureReport _report;
    // One per listed device; the map is filled by the constructor and never changed after.
    std::map<int, std::unique_ptr<LevelMeter>> _meters;
    // What the GUI thread reaches of a device while it records: its volume, and the callback
    // state of its open stream, published by the worker once the stream has started. One per
    // listed device; the map is filled by the constructor and never changed after.
    struct LiveVolume {
        std::atomic<int> percent { 100 };
        std::atomic<CallbackState*> state { nullptr };
    };
    std::map<int, std::unique_ptr<LiveVolume>> _live_volumes;
};
