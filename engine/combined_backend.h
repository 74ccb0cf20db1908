#pragma once

#include "engine/audio_backend.h"

#include <mutex>
#include <utility>
#include <vector>

// Two backends as one device list: the audio library's devices, then those of a backend that
// captures the computer's sound itself (on Windows, WASAPI loopback). While that one lists any
// device, the library's own loopback devices are left out, so each output shows once.
//
// Threads: the list is guarded by m_mutex, never held across a call into either backend, so a
// slow listing of one never holds up a stream of the other. Handles are made on opening and
// freed on a successful close.
class CombinedBackend final : public AudioBackend {
public:
    // Not owned; both outlive this object.
    CombinedBackend(AudioBackend* library, AudioBackend* loopback);
    ~CombinedBackend() override;
    CombinedBackend(const CombinedBackend&) = delete;
    CombinedBackend& operator=(const CombinedBackend&) = delete;

    // The second backend's host APIs are told apart from the library's by this much.
    static constexpr int LOOPBACK_HOST_API_BASE = 1000;

    int device_count(QString* error) override;
    std::optional<AudioDeviceInfo> device_info(int dev_idx) override;
    QList<int> refresh_devices() override;
    bool refresh_needs_streams_closed() const override;
    std::optional<QString> host_api_name(int host_api) override;
    bool is_input_format_supported(int dev_idx, int channels, double rate) override;
    AudioStreamHandle open_input_stream(int dev_idx, int channels, double rate,
        unsigned long frames_per_buffer, AudioInputCallback callback, void* user_data,
        QString* error) override;
    AudioStreamHandle open_peak_stream(int dev_idx, int channels, AudioInputCallback callback,
        void* user_data, QString* error) override;
    bool start_stream(AudioStreamHandle stream, QString* error) override;
    bool stop_stream(AudioStreamHandle stream) override;
    bool is_stream_active(AudioStreamHandle stream) override;
    bool close_stream(AudioStreamHandle stream) override;
    std::unique_ptr<ServerStreamLister> server_stream_lister() override;
    std::uint64_t default_output_changes() const override;

private:
    struct Handle {
        AudioBackend* part = nullptr;
        AudioStreamHandle stream = nullptr;
    };
    // Which backend and which of its indices a combined index names; false for none.
    bool _route(int dev_idx, AudioBackend** part, int* inner);
    // Adds the devices the two list now and this list does not, keeping every index it gave.
    // Not under m_mutex.
    void _merge();
    bool _hidden(int inner);

    AudioBackend* const m_library;
    AudioBackend* const m_loopback;
    std::mutex m_mutex;
    bool m_built = false;
    QString m_error;
    // Under m_mutex: (0 library / 1 loopback, its index), by combined index.
    std::vector<std::pair<int, int>> m_devices;
};
