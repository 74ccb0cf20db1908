#include "engine/portaudio_backend.h"

#include "core/clock.h"

#include <QTextCodec>

#include <portaudio.h>

#include <QCoreApplication>
#include <QHash>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

// The sound server's sources are opened through the stock "pulse" PCM of ALSA's PulseAudio
// plugin, named by PortAudio's ALSA-specific device string.
#if defined(Q_OS_LINUX) && defined(VANTOREL_HAVE_SERVER_SOURCES)
#include "engine/pulse_sources.h"
#include "engine/server_peaks.h"
#include <pa_linux_alsa.h>
#define VANTOREL_SERVER_SOURCES 1
#endif

namespace {

// One per open stream: what the trampoline needs to reach the engine's callback. Allocated when
// the stream opens and freed after it is closed, so it outlives every call of the callback.
struct StreamRecord {
    PaStream* stream = nullptr;
#ifdef VANTOREL_SERVER_SOURCES
    // A meter stream of the sound server's instead, with no PortAudio stream.
    ServerPeakStreams::Stream* peaks = nullptr;
#endif
    AudioInputCallback callback = nullptr;
    void* user_data = nullptr;
};

// Runs on PortAudio's audio thread.
int stream_trampoline(const void* input, void* /*output*/, unsigned long frames,
    const PaStreamCallbackTimeInfo* time_info, PaStreamCallbackFlags status, void* user_data)
{
    // Read first, so that the arrival is as close to the block's end as this thread can see.
    AudioBlockTime time;
    time.arrival_ns = steady_clock_ns();
    if (time_info) {
        time.adc_time = time_info->inputBufferAdcTime;
        time.current_time = time_info->currentTime;
    }
    time.input_overflow = (status & paInputOverflow) != 0;
    const auto* record = static_cast<const StreamRecord*>(user_data);
    // Some host APIs hand over no input buffer after an overflow; there is nothing to record.
    if (input)
        record->callback(static_cast<const float*>(input), frames, time, record->user_data);
    return paContinue;
}

// What went wrong in our words where we know the reason, then the library's own (English) text,
// which names it exactly for someone who looks it up.
QString error_text(PaError err)
{
    QString library = QString::fromUtf8(Pa_GetErrorText(err));
    if (err == paUnanticipatedHostError) {
        // The host API's own text says more than the library's.
        const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
        if (host && host->errorText && *host->errorText)
            library += QStringLiteral(": ") + QString::fromLocal8Bit(host->errorText);
    }
    const char* ours = nullptr;
    switch (err) {
    case paInvalidDevice:
        ours = QT_TRANSLATE_NOOP("AudioBackend", "设备不存在或已被移除");
        break;
    case paDeviceUnavailable:
        ours = QT_TRANSLATE_NOOP("AudioBackend", "设备不可用，可能正被其他程序独占使用");
        break;
    case paInvalidSampleRate:
        ours = QT_TRANSLATE_NOOP("AudioBackend", "设备不支持此采样率");
        break;
    case paInvalidChannelCount:
        ours = QT_TRANSLATE_NOOP("AudioBackend", "设备不支持此声道数");
        break;
    case paSampleFormatNotSupported:
    case paBadIODeviceCombination:
        ours = QT_TRANSLATE_NOOP("AudioBackend", "设备不支持此音频格式");
        break;
    case paInsufficientMemory:
        ours = QT_TRANSLATE_NOOP("AudioBackend", "内存不足");
        break;
    case paTimedOut:
        ours = QT_TRANSLATE_NOOP("AudioBackend", "设备没有响应");
        break;
    case paUnanticipatedHostError:
        ours = QT_TRANSLATE_NOOP("AudioBackend", "声音系统报告了错误，设备可能已断开或正被占用");
        break;
    case paNotInitialized:
    case paHostApiNotFound:
    case paInvalidHostApi:
        ours = QT_TRANSLATE_NOOP("AudioBackend", "声音系统不可用");
        break;
    default:
        break;
    }
    if (!ours)
        return library;
    return QStringLiteral("%1 (%2)").arg(
        QCoreApplication::translate("AudioBackend", ours), library);
}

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

#ifdef VANTOREL_SERVER_SOURCES
// Long enough for a busy server, short enough that a hung one does not freeze the window.
const int SERVER_TIMEOUT_MS = 1500;

// Each listing of the program's own streams is one round trip to a server that is answering
// already (its streams have just opened); a start that finds it hung waits this long, once.
const int STREAM_LISTING_TIMEOUT_MS = 1000;

// Latencies for a server source, which has no PortAudio device of its own to ask: those of the
// host API's default input, else values that suit the server's buffering.
const double SOURCE_LOW_LATENCY = 0.02;
const double SOURCE_HIGH_LATENCY = 0.1;
#endif

} // namespace

// What opens one device: PortAudio's parameters and, for a server source, the ALSA device
// string they point at (which must outlive the call that reads them).
struct PortAudioBackend::InputParameters {
    PaStreamParameters pa {};
#ifdef VANTOREL_SERVER_SOURCES
    PaAlsaStreamInfo alsa {};
    QByteArray device_string;
#endif
};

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
#ifdef VANTOREL_SERVER_SOURCES
    delete m_peaks;
#endif
}

void PortAudioBackend::_ensure_listed()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_table.built())
            return;
    }
    refresh_devices();
}

int PortAudioBackend::device_count(QString* error)
{
    _ensure_listed();
    std::lock_guard<std::mutex> lock(m_mutex);
    const PaDeviceIndex n = Pa_GetDeviceCount();
    if (n < 0) {
        if (error)
            *error = error_text(n);
        return -1;
    }
    return m_table.count();
}

void PortAudioBackend::_restart_library_if_idle()
{
    // Opening a stream takes the lock too, so none opens in between; the rebuild of the list
    // follows under the same lock, so no index is read against the new library's list before.
    if (!m_initialised || m_open_streams.load() != 0 || m_stops_in_progress.load() != 0)
        return;
    Pa_Terminate();
    const PaError err = Pa_Initialize();
    m_initialised = err == paNoError;
    if (!m_initialised)
        m_init_error = error_text(err);
}

bool PortAudioBackend::refresh_needs_streams_closed() const
{
#ifdef Q_OS_WIN
    return true;
#else
    return false;
#endif
}

QList<int> PortAudioBackend::refresh_devices()
{
#ifdef Q_OS_WIN
    // The library lists the devices it found as it started: a device plugged in since shows
    // only once it is started again, which it allows while no stream is open. Streams that are
    // closing (listening let go for this) are given a moment.
    for (int i = 0; i < 40 && (m_open_streams.load() > 0 || m_stops_in_progress.load() > 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
#endif
    std::optional<QList<ServerSource>> sources;
#ifdef VANTOREL_SERVER_SOURCES
    // Not under the lock: a slow server must not hold up a stream being opened meanwhile.
    if (m_initialised)
        sources = read_server_sources(SERVER_TIMEOUT_MS);
#endif
    std::lock_guard<std::mutex> lock(m_mutex);
#ifdef Q_OS_WIN
    _restart_library_if_idle();
#endif
    const int count = m_initialised ? std::max(0, static_cast<int>(Pa_GetDeviceCount())) : 0;
    QList<int> repeats_default;
#ifdef VANTOREL_SERVER_SOURCES
    const PaHostApiIndex alsa = Pa_HostApiTypeIdToHostApiIndex(paALSA);
    if (alsa < 0) {
        sources.reset();
    } else if (sources) {
        QList<ServerSource> openable;
        for (const ServerSource& src : qAsConst(*sources)) {
            if (src.channels > 0 && pulse_device_string(src.name))
                openable.append(src);
        }
        sources = openable;
    }
    for (int i = 0; i < count; ++i) {
        const PaDeviceInfo* pa = Pa_GetDeviceInfo(i);
        if (pa && pa->hostApi == alsa && pa->name
            && (qstrcmp(pa->name, "pulse") == 0 || qstrcmp(pa->name, "default") == 0))
            repeats_default.append(i);
    }
#endif
    // Each device by what it is, so that one keeps its index when a restarted library lists
    // them in another order.
    QStringList ids;
    QHash<QString, int> seen;
    for (int i = 0; i < count; ++i) {
        const PaDeviceInfo* pa = Pa_GetDeviceInfo(i);
        const PaHostApiInfo* api = pa ? Pa_GetHostApiInfo(pa->hostApi) : nullptr;
        const QString id
            = QStringLiteral("%1|%2").arg(QString::fromUtf8(api && api->name ? api->name : ""),
                QString::fromUtf8(pa && pa->name ? pa->name : ""));
        ids << QStringLiteral("%1#%2").arg(id).arg(seen[id]++);
    }
    return m_table.rebuild(ids, repeats_default, sources);
}

std::optional<DeviceTable::Entry> PortAudioBackend::_entry(int dev_idx)
{
    if (!m_initialised || !m_table.built())
        return std::nullopt;
    const auto entry = m_table.entry(dev_idx);
    if (!entry)
        return std::nullopt;
    if (entry->library_index >= Pa_GetDeviceCount())
        return std::nullopt;
    return entry;
}

std::optional<AudioDeviceInfo> PortAudioBackend::_info(const DeviceTable::Entry& entry)
{
    AudioDeviceInfo info;
    if (entry.library_index < 0) {
#ifdef VANTOREL_SERVER_SOURCES
        info.name = entry.source.description;
        info.hostApi = Pa_HostApiTypeIdToHostApiIndex(paALSA);
        info.maxInputChannels = entry.source.channels;
        info.defaultSampleRate = entry.source.rate;
        info.deviceString = pulse_device_string(entry.source.name).value_or(QString());
        info.isMonitor = entry.source.isMonitor;
        return info;
#else
        return std::nullopt;
#endif
    }
    const PaDeviceInfo* pa = Pa_GetDeviceInfo(entry.library_index);
    if (!pa)
        return std::nullopt;
    info.name = device_name(pa->name);
    info.hostApi = pa->hostApi;
    info.maxInputChannels = pa->maxInputChannels;
    info.maxOutputChannels = pa->maxOutputChannels;
    info.defaultSampleRate = pa->defaultSampleRate;
    return info;
}

std::optional<AudioDeviceInfo> PortAudioBackend::device_info(int dev_idx)
{
    _ensure_listed();
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = _entry(dev_idx);
    if (!entry)
        return std::nullopt;
    return _info(*entry);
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

bool PortAudioBackend::_input_parameters(
    int dev_idx, int channels, bool for_open, InputParameters* in)
{
    const auto entry = _entry(dev_idx);
    if (!entry)
        return false;
    in->pa.channelCount = channels;
    in->pa.sampleFormat = paFloat32;
    in->pa.hostApiSpecificStreamInfo = nullptr;
    if (entry->library_index >= 0) {
        const PaDeviceInfo* pa = Pa_GetDeviceInfo(entry->library_index);
        if (!pa)
            return false;
        in->pa.device = entry->library_index;
        // Blocks are only written to disk, so a roomy latency costs nothing when recording and
        // rides out a slow write better than a tight one.
        in->pa.suggestedLatency
            = for_open ? pa->defaultHighInputLatency : pa->defaultLowInputLatency;
        return true;
    }
#ifdef VANTOREL_SERVER_SOURCES
    const auto device_string = pulse_device_string(entry->source.name);
    if (!device_string)
        return false;
    in->device_string = device_string->toUtf8();
    PaAlsa_InitializeStreamInfo(&in->alsa);
    in->alsa.deviceString = in->device_string.constData();
    in->pa.device = paUseHostApiSpecificDeviceSpecification;
    in->pa.hostApiSpecificStreamInfo = &in->alsa;
    in->pa.suggestedLatency = for_open ? SOURCE_HIGH_LATENCY : SOURCE_LOW_LATENCY;
    const PaHostApiInfo* alsa = Pa_GetHostApiInfo(Pa_HostApiTypeIdToHostApiIndex(paALSA));
    if (alsa && alsa->defaultInputDevice >= 0) {
        if (const PaDeviceInfo* pa = Pa_GetDeviceInfo(alsa->defaultInputDevice))
            in->pa.suggestedLatency
                = for_open ? pa->defaultHighInputLatency : pa->defaultLowInputLatency;
    }
    return true;
#else
    return false;
#endif
}

bool PortAudioBackend::is_input_format_supported(int dev_idx, int channels, double rate)
{
    _ensure_listed();
    std::lock_guard<std::mutex> lock(m_mutex);
    InputParameters in;
    if (!_input_parameters(dev_idx, channels, false, &in))
        return false;
    return Pa_IsFormatSupported(&in.pa, nullptr, rate) == paFormatIsSupported;
}

AudioStreamHandle PortAudioBackend::open_input_stream(int dev_idx, int channels, double rate,
    unsigned long frames_per_buffer, AudioInputCallback callback, void* user_data, QString* error)
{
    _ensure_listed();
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
    InputParameters in;
    if (!_input_parameters(dev_idx, channels, true, &in))
        return fail(error_text(paInvalidDevice));

    auto* record = new (std::nothrow) StreamRecord;
    if (!record)
        return fail(error_text(paInsufficientMemory));
    record->callback = callback;
    record->user_data = user_data;

    const PaError err = Pa_OpenStream(&record->stream, &in.pa, nullptr, rate, frames_per_buffer,
        paNoFlag, &stream_trampoline, record);
    if (err != paNoError) {
        delete record;
        return fail(error_text(err));
    }
    ++m_open_streams;
    return record;
}

AudioStreamHandle PortAudioBackend::open_peak_stream(
    int dev_idx, int channels, AudioInputCallback callback, void* user_data, QString* error)
{
#ifdef VANTOREL_SERVER_SOURCES
    _ensure_listed();
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = _entry(dev_idx);
    // The library's own devices have no peaks of their own to read.
    if (!entry || entry->library_index >= 0 || entry->source.name.isEmpty())
        return nullptr;
    if (!m_peaks)
        m_peaks = new ServerPeakStreams(SERVER_TIMEOUT_MS);
    auto* record = new (std::nothrow) StreamRecord;
    if (!record)
        return nullptr;
    record->peaks
        = m_peaks->open(entry->source.name.toUtf8(), channels, callback, user_data, error);
    if (!record->peaks) {
        delete record;
        return nullptr;
    }
    ++m_open_streams;
    return record;
#else
    (void)dev_idx;
    (void)channels;
    (void)callback;
    (void)user_data;
    (void)error;
    return nullptr;
#endif
}

bool PortAudioBackend::start_stream(AudioStreamHandle stream, QString* error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!stream) {
        if (error)
            *error = error_text(paBadStreamPtr);
        return false;
    }
#ifdef VANTOREL_SERVER_SOURCES
    if (auto* peaks = static_cast<StreamRecord*>(stream)->peaks)
        return m_peaks->start(peaks, error);
#endif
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
#ifdef VANTOREL_SERVER_SOURCES
    if (auto* peaks = static_cast<StreamRecord*>(stream)->peaks)
        return m_peaks->stop(peaks);
#endif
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
#ifdef VANTOREL_SERVER_SOURCES
    if (auto* peaks = static_cast<StreamRecord*>(stream)->peaks)
        return m_peaks->active(peaks);
#endif
    return Pa_IsStreamActive(static_cast<StreamRecord*>(stream)->stream) == 1;
}

bool PortAudioBackend::close_stream(AudioStreamHandle stream)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!stream)
        return false;
    auto* record = static_cast<StreamRecord*>(stream);
#ifdef VANTOREL_SERVER_SOURCES
    if (record->peaks) {
        m_peaks->close(record->peaks);
        --m_open_streams;
        delete record;
        return true;
    }
#endif
    const PaError err = Pa_CloseStream(record->stream);
    // After a failed close the stream may still call back into its record, so the record is
    // left behind: a few bytes lost beat a callback reading freed memory.
    if (err != paNoError)
        return false;
    --m_open_streams;
    delete record;
    return true;
}

std::unique_ptr<ServerStreamLister> PortAudioBackend::server_stream_lister()
{
#ifdef VANTOREL_SERVER_SOURCES
    return make_server_stream_lister(STREAM_LISTING_TIMEOUT_MS);
#else
    return nullptr;
#endif
}
