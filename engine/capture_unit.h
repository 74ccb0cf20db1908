#pragma once

#include "engine/audio_backend.h"
#include "engine/block_timing.h"
#include "engine/device_rules.h"

#include "engine/level_meter.h"
#include "engine/mic_level_control.h"
#include "engine/sample_ring.h"
#include "engine/spool_file.h"
#include "engine/timeline.h"
#include <functional>

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// One device as the program captures it: a recording's worker makes one per device it records,
// and the level monitor one per device it listens to. It holds the device's record, the state
// of its stream's callback, its spool and timing files (a recording's only), the rule that
// decides which blocks go to the spool file, its level meter and its live volume, and the one
// policy by which every device is opened, so that a meter that listens shows what a recording
// would write.
//
// Who owns what, by thread:
// - Any thread (the window's clock tick, its volume sliders) reads the meter and sets the
//   volume: both are atomics, and a unit never moves while its owner lives.
// - The owner's thread (the worker's, the monitor's) does everything else: classifies and opens
//   the device, starts, stops and closes its stream, and moves the ring into the files.
// - The audio thread runs CallbackState::process on the state of the unit's open stream; it
//   reads the unit's volume and publishes to its meter.
class CaptureUnit {
public:
    // The audio library is asked for blocks of this many frames; a larger block is worked in
    // pieces.
    static constexpr int FRAMES_PER_BUFFER = 1024;
    // A stream that only feeds a meter, which the window reads ten times a second, is asked for
    // blocks of this many where the backend has no peaks of its own for it: every block wakes
    // the audio library's thread and the sound server's, which cost far more than the samples
    // do. A recording keeps its smaller blocks: through ALSA's pulse plugin, blocks of 4096
    // placed a device 40 to 50 ms off after a silence.
    static constexpr int LISTEN_FRAMES_PER_BUFFER = 4096;
    // Queued audio per stream: at least this long at the stream's rate before blocks drop. A
    // disk that stalls for a few seconds (a busy network drive, a sleeping disk) costs nothing;
    // 20 s of 48 kHz mono is under 2 MiB.
    static constexpr int RING_SECONDS = 20;
    // The most gain before the volume factor. A microphone delivers a weak signal that wants
    // lifting, and its level control lowers the gain for loud input so that it is never
    // clipped; a device that carries the computer's sound is a digital copy of what plays,
    // already near full scale, and keeps its level.
    static constexpr double INPUT_GAIN = 10.0;
    static constexpr double LOOPBACK_GAIN = 1.0;
    // The high-pass filter that takes out the offset some inputs carry.
    static constexpr double HP_ALPHA = 0.995;
    // A device is opened with all its channels up to this many, and a stereo pair made of them
    // (its own two, or a down-mix of more). One that offers more is a virtual device of a sound
    // server that makes the pair itself, and is asked for two.
    static constexpr int MOST_CHANNELS = 8;
    // A block kept or left out by its capture time is judged with this much to spare, so that
    // no sample of the recorded time is lost to an error in the host's times; the mixdown cuts
    // at the exact moments.
    static constexpr std::int64_t CUT_MARGIN_NS = 200'000'000;

    // Per-stream state of the block callback. Made when its stream is about to open and kept
    // until the unit opens another stream or is destroyed, both after the stream was closed
    // (never, for a stream that would not stop).
    struct CallbackState {
        // The recording's flags; both null while only listening.
        const std::atomic<bool>* running = nullptr;
        const std::atomic<bool>* paused = nullptr;
        int ch = 1;
        int spool_ch = 1; // what goes to the ring: 1, or 2 from a device with two or more
        StereoWeights weights;
        // The volume factor, read once per block so that a change never splits one: the
        // unit's live volume when `volume` is set, else `vol`.
        const std::atomic<double>* volume = nullptr;
        std::atomic<double> vol { 1.0 };
        double hp_alpha = HP_ALPHA;
        MicLevelControl level_control { INPUT_GAIN, true, 48000 }; // the gain stage
        double hp_prev_in = 0.0;
        double hp_prev_out = 0.0;
        HighPass stereo_filters[2];
        std::vector<int16_t> samples; // conversion buffer, sized when the stream opens
        // Made when a recording's stream opens and drained by its worker; none while only
        // listening, when nothing is queued.
        std::unique_ptr<SampleRing> ring;
        std::atomic<quint64> dropped_blocks { 0 };
        std::atomic<quint64> dropped_frames { 0 };
        std::atomic<quint64> callbacks { 0 }; // every call, paused or not: the stream is alive
        LevelMeter* meter = nullptr;          // the unit's
        int rate = 0;
        // When each piece was captured, paired in order with the pieces in the ring.
        std::unique_ptr<StampRing> stamps;
        std::uint64_t device_frames = 0; // frames delivered so far, every block counted
        // The stream hands over peaks (a meter's stream of the sound server's own), spool_ch
        // of them a frame, rather than samples.
        bool peaks = false;

        static_assert(std::atomic<double>::is_always_lock_free, "the callback may not take a lock");

        // Runs on the audio thread: makes a mono block or a stereo pair of the input, filters,
        // amplifies (both channels of a pair by one gain) and publishes its peak; a recording's
        // block goes on into the ring with its stamp, whether paused or not (the worker judges each
        // block by its time). A block that does not fit is dropped and counted; its stamp says so.
        // A block of peaks only moves the meter, to what the gain stage makes of them.
        void process(
            const float* input, unsigned long frames, const AudioBlockTime& time = {}) noexcept;
        void publish_peaks(const float* input, unsigned long frames) noexcept;
    };

    // What opening a device asks for.
    struct OpenRequest {
        int channels = 2;        // at most this many; fewer when the device has fewer
        int sample_rate = 48000; // the rate an ordinary input is asked for first
        // A recording's flags: its blocks are queued for the spool file. Null: only listening.
        const std::atomic<bool>* running = nullptr;
        const std::atomic<bool>* paused = nullptr;
        // Why a device could not be opened, in the owner's words (translated where it is used).
        QString gone_text;      // the device no longer exists
        QString not_input_text; // it has no inputs
        QString no_rate_text;   // none of the rates it could run at is supported
    };

    // Held by every owner while a unit's stream opens or starts (a recording's worker, the level
    // monitor): a stream of this process that appears on a sound server meanwhile is that
    // unit's, which a recording needs to know to notice the server moving it elsewhere. Never
    // held while waiting for another owner.
    static std::mutex& stream_openings();

    // Made on the owner's side at volume_percent; the device is read when it is classified.
    CaptureUnit(int dev_idx, int volume_percent);
    ~CaptureUnit();
    CaptureUnit(const CaptureUnit&) = delete;
    CaptureUnit& operator=(const CaptureUnit&) = delete;

    const int dev_idx;

    // Any thread, at any time.
    LevelMeter* meter() const { return &_meter; }
    // The volume in percent from now on; a running stream takes it with its next block. 0
    // mutes the device (its track goes on, silent).
    void set_volume(int percent);
    int volume() const { return _volume_percent.load(); }

    // The gain a device of this class gets before the volume, and its level control at `rate`:
    // only a gain above 1.0 needs its level controlled.
    static double fixed_gain(const DeviceClass& cls);
    static MicLevelControl level_control(const DeviceClass& cls, int rate);
    // Whether a block goes to the spool file: one wholly outside the recorded time (paused,
    // before the start, after the stop) by its capture time does not; an untimed block follows
    // the flags its callback saw.
    static bool keeps_block(const BlockStamp& stamp, int rate, const Timeline& timeline);

    // The rest is for the owner's thread.

    // Reads what the device is, once per recording or listening, and forgets what an earlier
    // one left; `fallback_name` names a device that cannot be read.
    void classify(const QString& fallback_name);
    const DeviceClass& device_class() const { return _cls; }
    const QString& name() const { return _name; }

    // Opens the device without starting it, at the first of its candidate rates that opens: an
    // ordinary input at the one rate it supports nearest the request's, a device that carries
    // the computer's sound at the rate of what it captures, else 48000, else 44100. False with
    // open_error() when none opens.
    bool open(const OpenRequest& request);
    // What the audio library is asked for per block: a recording's streams are stamped block by
    // block for the time line, a listening one only feeds the meter.
    int frames_per_buffer() const
    {
        return _request.running ? FRAMES_PER_BUFFER : LISTEN_FRAMES_PER_BUFFER;
    }
    // Starts what open() opened; a stream that will not start is closed and the device's other
    // candidate rates tried (opened and started at once). False with open_error() when none
    // started.
    bool start();
    // Closes a stream that was opened and never started.
    void close_unstarted();
    // After its stop: closes the stream that stopped, or gives up one that never did (its
    // callback may still come, so its state is never freed). The state stays for the ring to
    // be drained.
    void finish_stream(bool stopped);
    bool abandoned() const { return _abandoned; }

    bool started() const { return _stream != nullptr; }
    AudioStreamHandle stream() const { return _stream; }
    // The state of the stream that opened (and started, once start() said so); null while none
    // did. It stays after the stream is closed, for its ring to be drained.
    CallbackState* state() const { return _state.get(); }
    int channels() const { return _ch; }
    // Channels per frame in the spool file: 2 for a device opened with two or more, else 1.
    int spool_channels() const { return _ch >= 2 ? 2 : 1; }
    int rate() const { return _rate; } // 0 until a stream opened
    const QString& open_error() const { return _open_error; }

    // The spool file and the timing file beside it, both created exclusively in `folder` under
    // a name with the device, wall_ms and a random part (name_part, when set, gives that part
    // instead). A pair whose names are taken (by anything: a file, a link, a folder) is given
    // up for another. False with *error when no spool file can be made; a timing file that
    // cannot be made only costs the blocks their exact place (timing_refused() says so).
    bool create_files(const QString& folder, qint64 wall_ms, QString* error,
        const std::function<QString()>& name_part = {});
    // The last create_files() made the spool file but no timing file.
    bool timing_refused() const { return _timing_refused; }
    bool has_files() const { return _spool != nullptr; }
    const SpoolFile* spool() const { return _spool.get(); }
    const QString& spool_path() const { return _spool_path; }
    bool has_timing() const { return _timing != nullptr; }
    // Someone deleted the spool file or the timing file while it is open.
    bool files_removed() const;
    // Makes again what was deleted under us, with everything it held; the spool file under a
    // new name. False with *error when that fails.
    bool replace_files(QString* error);
    // Moves what the ring holds into the files, each block by the keep rule and not after the
    // device's source was gone; with `cut` (the recording was cut short) nothing more is kept
    // but the ring is still emptied. The file whose write failed, or null.
    const SpoolFile* drain(const Timeline& timeline, bool cut);
    // The server removed the device's source: nothing captured from at_ns on is its audio. The
    // timing file is told too, so that a recovery cuts the track at the same place.
    void mark_gone(std::int64_t at_ns);
    std::int64_t gone_ns() const { return _gone_ns; }
    // steady_clock_ns() by which the newest block's capture had ended; 0 before the first
    // timed block.
    std::int64_t captured_until_ns() const { return _captured_until_ns; }
    // Flushes and closes both files. How the spool file's end went: closed is false when its
    // final write or its close failed (flushed says which); a file that had failed before
    // counts as closed, its failure already told.
    struct CloseOutcome {
        bool closed = true;
        bool flushed = true;
        QString error;
    };
    CloseOutcome close_files();

    // What the worker watches while the stream runs.
    bool lost = false;
    bool dropped_reported = false;
    quint64 seen_callbacks = 0;
    std::int64_t last_callback_ns = 0; // app_clock().steady_ns() when a callback was last seen
    int start_volume = 100;            // percent, as the device joined the recording

private:
    bool _open_stream(int ch, int rate);
    void _open_next_rate();
    CallbackState* _make_state(int ch, int rate);

    mutable LevelMeter _meter;
    std::atomic<int> _volume_percent { 100 };
    std::atomic<double> _volume_factor { 1.0 };

    DeviceClass _cls;
    QString _name;
    OpenRequest _request;
    std::unique_ptr<CallbackState> _state;
    AudioStreamHandle _opened = nullptr; // open and not yet started
    AudioStreamHandle _stream = nullptr; // started
    bool _abandoned = false;
    int _ch = 1;
    int _rate = 0;
    std::vector<int> _other_rates; // candidate rates not tried yet
    QString _open_error;

    std::unique_ptr<SpoolFile> _spool;
    std::unique_ptr<SpoolFile> _timing;
    bool _timing_refused = false;
    bool _files_closed = false;
    QString _spool_path;
    std::uint64_t _spool_frames = 0;
    std::int64_t _captured_until_ns = 0;
    std::int64_t _gone_ns = 0;
};
