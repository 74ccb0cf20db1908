#pragma once

#include "engine/audio_backend.h"

#include <QtGlobal>

#ifdef Q_OS_WIN

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The computer's sound on Windows, captured by WASAPI loopback from each render endpoint, one
// device per endpoint. Microphones and "stereo mix" inputs stay with the audio library.
//
// Threads: the device list is read on the calling thread (a listing thread or the GUI's) and
// guarded by m_mutex. Each open stream has a capture thread of its own that makes, uses and
// releases every COM object of the stream; the calls here only hand it commands. A watch thread
// of its own holds the registration for default-device news.
class WasapiLoopbackBackend final : public AudioBackend {
public:
    WasapiLoopbackBackend();
    ~WasapiLoopbackBackend() override;
    WasapiLoopbackBackend(const WasapiLoopbackBackend&) = delete;
    WasapiLoopbackBackend& operator=(const WasapiLoopbackBackend&) = delete;

    // A stream left open (its stop never returned): its thread still reaches this object.
    bool in_use() const { return m_open_streams.load() > 0; }

    int device_count(QString* error) override;
    std::optional<AudioDeviceInfo> device_info(int dev_idx) override;
    QList<int> refresh_devices() override;
    std::optional<QString> host_api_name(int host_api) override;
    bool is_input_format_supported(int dev_idx, int channels, double rate) override;
    AudioStreamHandle open_input_stream(int dev_idx, int channels, double rate,
        unsigned long frames_per_buffer, AudioInputCallback callback, void* user_data,
        QString* error) override;
    bool start_stream(AudioStreamHandle stream, QString* error) override;
    bool stop_stream(AudioStreamHandle stream) override;
    bool is_stream_active(AudioStreamHandle stream) override;
    bool close_stream(AudioStreamHandle stream) override;
    std::uint64_t default_output_changes() const override;

    // The one host API of this backend.
    static constexpr const char* HOST_API_NAME = "Windows WASAPI";

    struct Endpoint {
        std::wstring id;
        QString name;
        int channels = 0;
        int rate = 0;
        int kind = -1; // a LoopbackSampleKind, or -1 when its mix format cannot be read
        bool present = true;
    };

private:
    void _ensure_listed();

    class Stream;
    class Watch;

    std::mutex m_mutex;
    bool m_listed = false;
    QString m_list_error;
    std::vector<Endpoint> m_endpoints; // under m_mutex; an index never names another endpoint
    std::unique_ptr<Watch> m_watch;
    std::atomic<int> m_open_streams { 0 };
};

#endif
