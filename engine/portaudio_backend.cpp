#include "engine/portaudio_backend.h"

#include <QTextCodec>

#include <portaudio.h>

#include <new>

namespace {

// One per open stream: what the trampoline needs to reach the engine's callback. Allocated when
// the stream opens and freed after it is closed, so it outlives every call of the callback.
struct StreamRecord {
    PaStream* stream = nullptr;
    AudioInputCallback callback = nullptr;
    void* user_data = nullptr;
};

// Runs on PortAudio's audio thread.
int stream_trampoline(const void* input, void* /*output*/, unsigned long frames,
    const PaStreamCallbackTimeInfo* /*time_info*/, PaStreamCallbackFlags /*status*/,
    void* user_data)
{
    const auto* record = static_cast<const StreamRecord*>(user_data);
    // Some host APIs hand over no input buffer after an overflow; there is nothing to record.
    if (input)
        record->callback(static_cast<const float*>(input), frames, record->user_data);
    return paContinue;
}

QString error_text(PaError err) { return QString::fromUtf8(Pa_GetErrorText(err)); }

// PortAudio reports UTF-8 names on most host APIs, but some Windows host APIs pass the ANSI
// code page through; a name that is not valid UTF-8 is read in the local encoding.
QString device_name(const char* raw)
{
    if (!raw)
        return {};
    QTextCodec* utf8 = QTextCodec::codecForName("UTF-8");
    QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull);
    const QString name = utf8->toUnicode(raw, static_cast<int>(qstrlen(raw)), &state);
    return state.invalidChars > 0 ? QString::fromLocal8Bit(raw) : name;
}

} // namespace

PortAudioBackend::PortAudioBackend()
{
    const PaError err = Pa_Initialize();
    if (err == paNoError)
        m_initialised = true;
    else
        m_init_error = error_text(err);
}

PortAudioBackend::~PortAudioBackend()
{
    // Terminating closes every stream still open, and closing one that was abandoned because its
    // stop never returned can wait for ever inside the sound library: the process would never
    // end. Its exit releases the devices anyway.
    if (m_initialised && m_stops_in_progress.load() == 0 && m_open_streams.load() == 0)
        Pa_Terminate();
}

int PortAudioBackend::device_count(QString* error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const PaDeviceIndex n = Pa_GetDeviceCount();
    if (n < 0) {
        if (error)
            *error = error_text(n);
        return -1;
    }
    return n;
}

std::optional<AudioDeviceInfo> PortAudioBackend::device_info(int dev_idx)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_initialised || dev_idx < 0 || dev_idx >= Pa_GetDeviceCount())
        return std::nullopt;
    const PaDeviceInfo* pa = Pa_GetDeviceInfo(dev_idx);
    if (!pa)
        return std::nullopt;
    AudioDeviceInfo info;
    info.name = device_name(pa->name);
    info.hostApi = pa->hostApi;
    info.maxInputChannels = pa->maxInputChannels;
    info.maxOutputChannels = pa->maxOutputChannels;
    info.defaultSampleRate = pa->defaultSampleRate;
    return info;
}

std::optional<QString> PortAudioBackend::host_api_name(int host_api)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_initialised || host_api < 0 || host_api >= Pa_GetHostApiCount())
        return std::nullopt;
    const PaHostApiInfo* api = Pa_GetHostApiInfo(host_api);
    if (!api || !api->name)
        return std::nullopt;
    return QString::fromUtf8(api->name);
}

bool PortAudioBackend::is_input_format_supported(int dev_idx, int channels, double rate)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_initialised || dev_idx < 0 || dev_idx >= Pa_GetDeviceCount())
        return false;
    const PaDeviceInfo* pa = Pa_GetDeviceInfo(dev_idx);
    if (!pa)
        return false;
    PaStreamParameters in {};
    in.device = dev_idx;
    in.channelCount = channels;
    in.sampleFormat = paFloat32;
    in.suggestedLatency = pa->defaultLowInputLatency;
    in.hostApiSpecificStreamInfo = nullptr;
    return Pa_IsFormatSupported(&in, nullptr, rate) == paFormatIsSupported;
}

AudioStreamHandle PortAudioBackend::open_input_stream(int dev_idx, int channels, double rate,
    unsigned long frames_per_buffer, AudioInputCallback callback, void* user_data, QString* error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto fail = [error](const QString& why) -> AudioStreamHandle {
        if (error)
            *error = why;
        return nullptr;
    };
    if (!m_initialised)
        return fail(m_init_error);
    if (!callback)
        return fail(QStringLiteral("no callback"));
    if (dev_idx < 0 || dev_idx >= Pa_GetDeviceCount())
        return fail(error_text(paInvalidDevice));
    const PaDeviceInfo* pa = Pa_GetDeviceInfo(dev_idx);
    if (!pa)
        return fail(error_text(paInvalidDevice));

    auto* record = new (std::nothrow) StreamRecord;
    if (!record)
        return fail(error_text(paInsufficientMemory));
    record->callback = callback;
    record->user_data = user_data;

    PaStreamParameters in {};
    in.device = dev_idx;
    in.channelCount = channels;
    in.sampleFormat = paFloat32;
    // Blocks are only written to disk, so a roomy latency costs nothing and rides out a slow
    // write better than a tight one.
    in.suggestedLatency = pa->defaultHighInputLatency;
    in.hostApiSpecificStreamInfo = nullptr;
    const PaError err = Pa_OpenStream(&record->stream, &in, nullptr, rate, frames_per_buffer,
        paNoFlag, &stream_trampoline, record);
    if (err != paNoError) {
        delete record;
        return fail(error_text(err));
    }
    ++m_open_streams;
    return record;
}

bool PortAudioBackend::start_stream(AudioStreamHandle stream, QString* error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!stream) {
        if (error)
            *error = error_text(paBadStreamPtr);
        return false;
    }
    const PaError err = Pa_StartStream(static_cast<StreamRecord*>(stream)->stream);
    if (err != paNoError) {
        if (error)
            *error = error_text(err);
        return false;
    }
    return true;
}

bool PortAudioBackend::stop_stream(AudioStreamHandle stream)
{
    // Not under the lock: a sound server that freezes can keep this call from ever returning,
    // and the device list and later recordings must not wait behind it. A stop touches only
    // its own stream.
    if (!stream)
        return false;
    ++m_stops_in_progress;
    const bool ok = Pa_StopStream(static_cast<StreamRecord*>(stream)->stream) == paNoError;
    --m_stops_in_progress;
    return ok;
}

bool PortAudioBackend::is_stream_active(AudioStreamHandle stream)
{
    // Reads the stream's own state only; not under the lock for the reason given above.
    if (!stream)
        return false;
    return Pa_IsStreamActive(static_cast<StreamRecord*>(stream)->stream) == 1;
}

bool PortAudioBackend::close_stream(AudioStreamHandle stream)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!stream)
        return false;
    auto* record = static_cast<StreamRecord*>(stream);
    const PaError err = Pa_CloseStream(record->stream);
    // After a failed close the stream may still call back into its record, so the record is
    // left behind: a few bytes lost beat a callback reading freed memory.
    if (err != paNoError)
        return false;
    --m_open_streams;
    delete record;
    return true;
}
