#pragma once

#include <QList>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// What the engine reads of one device (a copy that owns its name).
struct AudioDeviceInfo {
    QString name;
    int hostApi = -1;
    int maxInputChannels = 0;
    int maxOutputChannels = 0;
    double defaultSampleRate = 0.0;
    // How the host API is told which device to open when the device is not one of the audio
    // library's own (a sound server's source: "pulse:DEVICE=<source>"); empty otherwise.
    QString deviceString;
    // A sound server's monitor source, or a loopback capture of an output device: it carries
    // what that device plays, so it is the computer's sound. Its defaultSampleRate is the rate
    // of that output device.
    bool isMonitor = false;
};

// When a block was captured, as far as the backend can tell; filled as its callback begins.
struct AudioBlockTime {
    // steady_clock_ns() when the callback began; 0 when the backend cannot tell.
    std::int64_t arrival_ns = 0;
    // The host's capture time of the block's first frame and the host's own clock at the
    // callback, in seconds of the stream's clock; both 0 when the host gives none. Only their
    // difference (how long ago the block began) means anything outside the stream.
    double adc_time = 0.0;
    double current_time = 0.0;
    // The host lost input before this block (its buffer overflowed).
    bool input_overflow = false;
};

// Runs on an audio thread with one block of interleaved 32-bit float frames. The stream always
// continues afterwards.
using AudioInputCallback = void (*)(
    const float* input, unsigned long frames, const AudioBlockTime& time, void* user_data);

// An open input stream; opaque outside the backend that made it.
using AudioStreamHandle = void*;

// A capture stream of this process as a sound server knows it (PulseAudio's "source output"):
// what a stream of the audio library becomes when the library reaches its device through the
// server, as ALSA's pulse plugin does.
struct ServerStream {
    std::uint32_t index = 0;  // the server's; a stream made later gets another
    std::uint32_t source = 0; // the index of the source it takes from
};

// Lists this process's capture streams on the sound server, for the one thread that owns it.
// Each answer is waited for at most a bounded time; nothing when the server did not answer (and
// from then on, at once).
class ServerStreamLister {
public:
    virtual ~ServerStreamLister() = default;
    virtual std::optional<std::vector<ServerStream>> list() = 0;
};

// The seam between the engine and the audio library. The PortAudio backend is the real one;
// tests install a scriptable fake. Called when devices are listed and streams open or close,
// never per sample.
class AudioBackend {
public:
    virtual ~AudioBackend() = default;

    // Number of devices, or -1 with *error set when the list cannot be read.
    virtual int device_count(QString* error) = 0;
    // Nothing for an invalid index or a failed query.
    virtual std::optional<AudioDeviceInfo> device_info(int dev_idx) = 0;
    // Reads again the devices that can come and go while the program runs (a sound server's
    // sources). A device still present keeps its index; a vanished one leaves its index empty
    // (device_info gives nothing) rather than shifting the others. Returns the indices that
    // named a device before and name none now. The audio library's own list never changes.
    virtual QList<int> refresh_devices() { return {}; }
    // Whether refresh_devices() sees devices plugged in after the start only while no stream of
    // this program is open (the library must be started again for them): the caller then lets
    // go of its listening streams for the listing.
    virtual bool refresh_needs_streams_closed() const { return false; }
    virtual std::optional<QString> host_api_name(int host_api) = 0;
    // A refusal and a failed query are both "not supported".
    virtual bool is_input_format_supported(int dev_idx, int channels, double rate) = 0;

    // Opens a callback input stream of 32-bit float samples; nullptr with *error on failure.
    virtual AudioStreamHandle open_input_stream(int dev_idx, int channels, double rate,
        unsigned long frames_per_buffer, AudioInputCallback callback, void* user_data,
        QString* error)
        = 0;
    // A stream that only feeds a meter, where the backend can make one that costs far less than
    // the samples: each frame it hands over is the largest magnitude of each of `channels`
    // since the frame before, a few dozen a second, without block times. Null when it has none
    // for the device (the caller then opens an ordinary stream); started, stopped, watched and
    // closed as every stream is.
    virtual AudioStreamHandle open_peak_stream(int /*dev_idx*/, int /*channels*/,
        AudioInputCallback /*callback*/, void* /*user_data*/, QString* /*error*/)
    {
        return nullptr;
    }
    virtual bool start_stream(AudioStreamHandle stream, QString* error) = 0;
    // May block for as long as the sound system takes; a frozen one may never return.
    virtual bool stop_stream(AudioStreamHandle stream) = 0;
    // False once a started stream has ended by itself (its device went away or failed).
    virtual bool is_stream_active(AudioStreamHandle stream) = 0;
    virtual bool close_stream(AudioStreamHandle stream) = 0;
    // A lister of this process's capture streams on the sound server that the devices may be
    // reached through, for the calling thread to own while it opens streams: such a server moves
    // a stream to another source by itself (when its source goes), which the audio library
    // never tells. Null where there is no such server.
    virtual std::unique_ptr<ServerStreamLister> server_stream_lister() { return nullptr; }
    // How often the system's default output device has changed since the backend began (any
    // thread). A capture of the computer's sound goes on from the output device it opened.
    virtual std::uint64_t default_output_changes() const { return 0; }
};

// The backend in use. Installed once at start-up (or by a test) before any device query.
AudioBackend& audio_backend();
// Not owned. nullptr uninstalls.
void set_audio_backend(AudioBackend* backend);

// Stops the streams side by side, each on a helper thread that owns nothing of the caller's, so
// that a sound server that never answers costs timeout_ms and no more. For each stream, whether
// its stop returned in time; one that did not may still call back.
std::vector<bool> stop_streams_within(
    AudioBackend* backend, const std::vector<AudioStreamHandle>& streams, int timeout_ms);
