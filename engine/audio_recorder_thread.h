#pragma once

#include "app/pcm_buffer.h"
#include "engine/audio_backend.h"
#include "engine/level_meter.h"
#include "engine/spool_file.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QThread>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// Records a set of input devices at once: one PortAudio input stream and one spool file of
// mono 16-bit samples per device. One worker serves one recording.
class AudioRecorderThread : public QThread {
    Q_OBJECT

public:
    struct StreamEntry {
        AudioStreamHandle stream = nullptr;
        int ch = 1;
        int sr = 0;
        double vol = 1.0;
    };

    // PortAudio is asked for blocks of this many frames; a larger block is worked in pieces.
    static constexpr int FRAMES_PER_BUFFER = 1024;

    // Per-stream state of the block callback. Made fresh for every stream about to open and
    // kept until the worker is destroyed, which is after its stream has been closed.
    struct CallbackState {
        AudioRecorderThread* owner = nullptr;
        int ch = 1;
        double vol = 1.0;
        int dev_idx = -1;
        double hp_alpha = 0.995;
        double fixed_gain = 10.0;
        double hp_prev_in = 0.0;
        double hp_prev_out = 0.0;
        SpoolFile* file = nullptr;    // the device's spool file, owned by _dev_files
        LevelMeter* meter = nullptr;  // the device's meter, owned by the worker
        std::vector<int16_t> samples; // conversion buffer, sized when the stream opens

        // Runs on the audio thread: drops the block while the owner is paused or stopped,
        // otherwise mixes it to mono, filters, amplifies and appends it to the spool file.
        void process(const float* input, unsigned long frames) noexcept;
    };

    AudioRecorderThread(QList<int> device_indices, int sample_rate, int channels,
        QMap<int, int> device_volumes = {}, QObject* parent = nullptr);
    // Never destroys a running thread: clears is_running and waits for the body to end.
    ~AudioRecorderThread() override;

    // Device rules that need no instance; see device_rules.h.
    static bool _is_wasapi_device(int dev_idx);
    static bool _is_loopback_device(int dev_idx);
    static int _get_output_device_samplerate(int loopback_dev_idx);
    int _get_supported_sample_rate(int dev_idx, int channels) const;

    // Linear interpolation from orig_sr to target_sr without filtering.
    static std::vector<double> _resample(
        const std::vector<double>& audio, int orig_sr, int target_sr);

    // Raises is_running, then starts the thread, so that an immediate stop() is never lost.
    void start();
    // Clears is_running and waits at most 3000 ms for the thread to end.
    void stop();
    // Only the callbacks look at the flag: the streams keep running and drop their blocks.
    void pause();
    void resume();

    // Mixes the spool files into one PCM buffer at get_actual_sample_rate() and deletes them.
    // Waits for the thread to end first. Empty when nothing was recorded; empty with *error set
    // when a spool file could not be read (the spool files are then kept).
    PcmBuffer get_all_data(QString* error = nullptr);
    int get_actual_sample_rate() const;
    // The device's level meter, for the window's clock tick; nullptr for a device not recorded.
    // Made with the worker and never moved, so any thread may read it at any time.
    LevelMeter* level_meter(int dev_idx) const;

    // Arguments, stored under the same names.
    const QList<int> device_indices;
    const int sample_rate;
    const int channels;
    const QMap<int, int> device_volumes;

    std::atomic<bool> is_running { false };
    std::atomic<bool> is_paused { false };

    std::vector<StreamEntry> streams;
    std::map<int, std::unique_ptr<SpoolFile>> _dev_files;
    std::vector<std::pair<int, QString>> _dev_paths; // device-list order
    QMap<int, int> _dev_sr;
    std::optional<int> _actual_stream_rate;

signals:
    void error_signal(const QString& msg);
    // From the worker thread once its streams are open: the rate the recording will have.
    void streams_opened(int actual_rate);

protected:
    void run() override;

private:
    static void _callback_trampoline(const float* input, unsigned long frames, void* user_data);
    CallbackState* _make_callback(int ch, double vol, int dev_idx, int frames_per_buffer);
    void _open_wasapi_loopback(int dev_idx);
    void _open_regular_input(int dev_idx);
    // Opens and starts one stream and records it in streams and _dev_sr; false when either step
    // fails, with nothing left open.
    bool _open_stream(int dev_idx, int ch, int rate, double vol);
    double _volume_factor(int dev_idx) const;

    std::vector<std::unique_ptr<CallbackState>> _callback_states;
    // One per listed device; the map is filled by the constructor and never changed after.
    std::map<int, std::unique_ptr<LevelMeter>> _meters;
};
