#pragma once

#include "engine/audio_backend.h"
#include "engine/device_table.h"

#include <atomic>
#include <mutex>

class ServerPeakStreams;

// The real backend. Construction initialises PortAudio, destruction terminates it.
class PortAudioBackend final : public AudioBackend {
public:
    PortAudioBackend();
    ~PortAudioBackend() override;
    PortAudioBackend(const PortAudioBackend&) = delete;
    PortAudioBackend& operator=(const PortAudioBackend&) = delete;

    // False when Pa_Initialize failed; init_error() then says why.
    bool initialised() const { return m_initialised; }
    // A stop that never returned or a stream left open: a thread of the audio library may still
    // reach this object, so it must outlive them (in practice, the process).
    bool in_use() const { return m_stops_in_progress.load() > 0 || m_open_streams.load() > 0; }
    QString init_error() const { return m_init_error; }

    int device_count(QString* error) override;
    std::optional<AudioDeviceInfo> device_info(int dev_idx) override;
    // Asks the sound server for its sources (Linux; at most a second and a half when it does
    // not answer) and merges them into the list.
    QList<int> refresh_devices() override;
    bool refresh_needs_streams_closed() const override;
    std::optional<QString> host_api_name(int host_api) override;
    bool is_input_format_supported(int dev_idx, int channels, double rate) override;
    AudioStreamHandle open_input_stream(int dev_idx, int channels, double rate,
        unsigned long frames_per_buffer, AudioInputCallback callback, void* user_data,
        QString* error) override;
    // Linux: the sound server's sources have meter streams of the server's own peaks.
    AudioStreamHandle open_peak_stream(int dev_idx, int channels, AudioInputCallback callback,
        void* user_data, QString* error) override;
    bool start_stream(AudioStreamHandle stream, QString* error) override;
    bool stop_stream(AudioStreamHandle stream) override;
    bool is_stream_active(AudioStreamHandle stream) override;
    bool close_stream(AudioStreamHandle stream) override;
    // Linux: ALSA's pulse plugin reaches the sound server's sources, a named PCM of it too.
    std::unique_ptr<ServerStreamLister> server_stream_lister() override;

private:
    // Builds the list on first use. Not under m_mutex.
    void _ensure_listed();
    // Starts the library again when no stream is open, so that it sees the devices plugged in
    // since it started. Under m_mutex.
    void _restart_library_if_idle();
    // Under m_mutex. The device a list index names, or nothing.
    std::optional<DeviceTable::Entry> _entry(int dev_idx);
    std::optional<AudioDeviceInfo> _info(const DeviceTable::Entry& entry);
    // Under m_mutex. How to open the device: latency for an open or for a format check.
    struct InputParameters;
    bool _input_parameters(int dev_idx, int channels, bool for_open, InputParameters* in);

    bool m_initialised = false;
    // The list the engine sees; its library entries are PortAudio's indices. Under m_mutex.
    DeviceTable m_table;
    QString m_init_error;
    // The window lists devices on the GUI thread while a worker opens and closes streams;
    // PortAudio's own calls are not meant to overlap. Never taken on an audio thread.
    std::mutex m_mutex;
    // Stops that have not returned; a frozen sound server can keep one from ever returning.
    std::atomic<int> m_stops_in_progress { 0 };
    // Streams opened and not closed; an abandoned stream stays counted here for good.
    std::atomic<int> m_open_streams { 0 };
    // The meter streams of the sound server's sources, made at the first; null where there are
    // none. Owned (a plain pointer: the type is known only where a sound server is).
    ServerPeakStreams* m_peaks = nullptr;
};
