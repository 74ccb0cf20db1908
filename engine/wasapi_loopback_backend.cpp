#include "engine/wasapi_loopback_backend.h"

#include "core/clock.h"
#include "engine/loopback_reader.h"

#include <QCoreApplication>

// clang-format off
#include <windows.h>
#include <initguid.h>
#include <mmdeviceapi.h>
#include <audioclient.h>
#include <avrt.h>
#include <functiondiscoverykeys_devpkey.h>
// clang-format on

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <new>
#include <thread>

static_assert(loopback::BUFFER_EMPTY == AUDCLNT_S_BUFFER_EMPTY, "the reader's codes are Windows'");
static_assert(loopback::DEVICE_INVALIDATED == AUDCLNT_E_DEVICE_INVALIDATED, "");
static_assert(loopback::SILENT == AUDCLNT_BUFFERFLAGS_SILENT, "");
static_assert(loopback::DATA_DISCONTINUITY == AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, "");
static_assert(loopback::TIMESTAMP_ERROR == AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR, "");

namespace {

// The shared-mode buffer asked for: roomy, so that a capture thread held up for a while loses
// nothing; the event still comes every device period.
constexpr REFERENCE_TIME BUFFER_100NS = 2'000'000;
// The capture thread wakes at least this often (ms), for the silence while nothing plays and
// because some releases of Windows never signal a loopback stream's event.
constexpr DWORD WAKE_MS = 20;

template <typename T>
void release(T*& p)
{
    if (p) {
        p->Release();
        p = nullptr;
    }
}

// COM on this thread for as long as the scope lives. A thread that has COM already (the GUI
// thread, single-threaded) keeps it as it is and uses it.
class ComScope {
public:
    ComScope()
        : m_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED))
    {
    }
    ~ComScope()
    {
        if (SUCCEEDED(m_hr))
            CoUninitialize();
    }
    bool usable() const { return SUCCEEDED(m_hr) || m_hr == RPC_E_CHANGED_MODE; }

private:
    HRESULT m_hr;
};

QString hresult_text(HRESULT hr)
{
    const char* ours = nullptr;
    switch (hr) {
    case AUDCLNT_E_DEVICE_INVALIDATED:
        ours = QT_TRANSLATE_NOOP("AudioBackend", "设备不存在或已被移除");
        break;
    case AUDCLNT_E_UNSUPPORTED_FORMAT:
        ours = QT_TRANSLATE_NOOP("AudioBackend", "设备不支持此音频格式");
        break;
    case AUDCLNT_E_DEVICE_IN_USE:
        ours = QT_TRANSLATE_NOOP("AudioBackend", "设备不可用，可能正被其他程序独占使用");
        break;
    case E_OUTOFMEMORY:
        ours = QT_TRANSLATE_NOOP("AudioBackend", "内存不足");
        break;
    case AUDCLNT_E_SERVICE_NOT_RUNNING:
        ours = QT_TRANSLATE_NOOP("AudioBackend", "声音系统不可用");
        break;
    default:
        ours = QT_TRANSLATE_NOOP("AudioBackend", "声音系统报告了错误，设备可能已断开或正被占用");
        break;
    }
    return QStringLiteral("%1 (WASAPI 0x%2)")
        .arg(QCoreApplication::translate("AudioBackend", ours))
        .arg(static_cast<quint32>(hr), 8, 16, QLatin1Char('0'));
}

// Whether a GUID is the subtype of this wave format tag ({tag-0000-0010-8000-00aa00389b71}).
bool is_subtype(const GUID& g, unsigned tag)
{
    static const unsigned char tail[8] = { 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };
    return g.Data1 == tag && g.Data2 == 0x0000 && g.Data3 == 0x0010
        && std::memcmp(g.Data4, tail, sizeof tail) == 0;
}

// How the reader takes samples of this format, or -1 for one it cannot.
int sample_kind(const WAVEFORMATEX* f)
{
    if (!f)
        return -1;
    unsigned tag = f->wFormatTag;
    if (tag == WAVE_FORMAT_EXTENSIBLE && f->cbSize >= 22) {
        const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f);
        if (is_subtype(ext->SubFormat, WAVE_FORMAT_IEEE_FLOAT))
            tag = WAVE_FORMAT_IEEE_FLOAT;
        else if (is_subtype(ext->SubFormat, WAVE_FORMAT_PCM))
            tag = WAVE_FORMAT_PCM;
    }
    if (tag == WAVE_FORMAT_IEEE_FLOAT && f->wBitsPerSample == 32)
        return int(LoopbackSampleKind::float32);
    // A 24-bit sample in a 32-bit container sits in its top bits: read as 32-bit it is right.
    if (tag == WAVE_FORMAT_PCM && f->wBitsPerSample == 16)
        return int(LoopbackSampleKind::int16);
    if (tag == WAVE_FORMAT_PCM && f->wBitsPerSample == 32)
        return int(LoopbackSampleKind::int32);
    return -1;
}

// The performance counter in 100 ns units, the unit of the packets' positions.
std::uint64_t qpc_100ns()
{
    static const std::uint64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<std::uint64_t>(f.QuadPart > 0 ? f.QuadPart : 1);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    const auto count = static_cast<std::uint64_t>(c.QuadPart);
    return count / frequency * 10'000'000ULL + count % frequency * 10'000'000ULL / frequency;
}

// The capture client's calls, for the reader.
class CapturePackets final : public LoopbackPackets {
public:
    explicit CapturePackets(IAudioCaptureClient* client)
        : m_client(client)
    {
    }
    std::int32_t get_buffer(const unsigned char** data, std::uint32_t* frames, std::uint32_t* flags,
        std::uint64_t* qpc_position) override
    {
        BYTE* bytes = nullptr;
        UINT32 n = 0;
        DWORD f = 0;
        UINT64 device_position = 0;
        UINT64 qpc = 0;
        const HRESULT hr = m_client->GetBuffer(&bytes, &n, &f, &device_position, &qpc);
        *data = bytes;
        *frames = n;
        *flags = f;
        *qpc_position = qpc;
        return hr;
    }
    std::int32_t release_buffer(std::uint32_t frames) override
    {
        return m_client->ReleaseBuffer(frames);
    }
    std::uint64_t qpc_now() override { return qpc_100ns(); }
    std::int64_t steady_now() override { return steady_clock_ns(); }

private:
    IAudioCaptureClient* m_client;
};

// Reads one endpoint's name and mix format; false when it cannot be read.
bool read_endpoint(IMMDevice* device, WasapiLoopbackBackend::Endpoint* out)
{
    LPWSTR id = nullptr;
    if (FAILED(device->GetId(&id)) || !id)
        return false;
    out->id = id;
    CoTaskMemFree(id);
    IPropertyStore* props = nullptr;
    if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, &props))) {
        PROPVARIANT name;
        PropVariantInit(&name);
        if (SUCCEEDED(props->GetValue(PKEY_Device_FriendlyName, &name)) && name.vt == VT_LPWSTR
            && name.pwszVal)
            out->name = QString::fromWCharArray(name.pwszVal);
        PropVariantClear(&name);
        release(props);
    }
    if (out->name.isEmpty())
        out->name = QString::fromStdWString(out->id);
    IAudioClient* client = nullptr;
    if (SUCCEEDED(device->Activate(
            __uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client)))) {
        WAVEFORMATEX* mix = nullptr;
        if (SUCCEEDED(client->GetMixFormat(&mix)) && mix) {
            out->channels = mix->nChannels;
            out->rate = static_cast<int>(mix->nSamplesPerSec);
            out->kind = sample_kind(mix);
            CoTaskMemFree(mix);
        }
        release(client);
    }
    return true;
}

} // namespace

// One loopback stream and its capture thread, which makes every COM object of the stream,
// reads its packets and releases them all. The other threads only hand it commands.
class WasapiLoopbackBackend::Stream {
public:
    Stream(std::wstring id, int channels, int out_channels, int rate, int kind,
        AudioInputCallback callback, void* user_data)
        : m_id(std::move(id))
        , m_channels(channels)
        , m_out_channels(out_channels)
        , m_rate(rate)
        , m_kind(kind)
        , m_callback(callback)
        , m_user_data(user_data)
    {
        m_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    ~Stream()
    {
        if (m_thread.joinable()) {
            _command(Command::close);
            m_thread.join();
        }
        if (m_wake)
            CloseHandle(m_wake);
    }

    bool open(QString* error)
    {
        if (!m_wake) {
            *error = hresult_text(HRESULT_FROM_WIN32(GetLastError()));
            return false;
        }
        try {
            m_thread = std::thread([this] { _run(); });
        } catch (const std::system_error&) {
            *error = hresult_text(E_OUTOFMEMORY);
            return false;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_answered; });
        m_answered = false;
        if (!m_ok) {
            *error = m_error;
            lock.unlock();
            m_thread.join();
        }
        return m_ok;
    }
    bool start(QString* error) { return _command(Command::start, error); }
    bool stop() { return _command(Command::stop); }
    bool active() const { return m_active.load(); }

private:
    enum class Command { none, start, stop, close };

    // Hands the thread a command and waits for its answer; why it failed in *error.
    bool _command(Command c, QString* error = nullptr)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_ended)
            return c == Command::stop || c == Command::close;
        m_command = c;
        lock.unlock();
        SetEvent(m_wake);
        lock.lock();
        m_cv.wait(lock, [this] { return m_answered; });
        m_answered = false;
        if (!m_ok && error)
            *error = m_error;
        return m_ok;
    }
    void _answer(bool ok, const QString& error = QString())
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ok = ok;
        m_error = error;
        m_answered = true;
        m_cv.notify_all();
    }
    Command _take_command()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Command c = m_command;
        m_command = Command::none;
        return c;
    }

    void _run();

    const std::wstring m_id;
    const int m_channels; // the endpoint's
    const int m_out_channels;
    const int m_rate;
    const int m_kind;
    const AudioInputCallback m_callback;
    void* const m_user_data;
    std::thread m_thread;
    HANDLE m_wake = nullptr; // a command waits
    std::mutex m_mutex;      // never taken while packets are read
    std::condition_variable m_cv;
    Command m_command = Command::none;
    bool m_answered = false;
    bool m_ok = false;
    bool m_ended = false; // the thread has released everything and ended
    QString m_error;
    std::atomic<bool> m_active { false };
};

void WasapiLoopbackBackend::Stream::_run()
{
    ComScope com;
    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDevice* device = nullptr;
    IAudioClient* client = nullptr;
    IAudioCaptureClient* capture = nullptr;
    WAVEFORMATEX* mix = nullptr;
    HANDLE ready = nullptr;
    HANDLE task = nullptr;
    std::unique_ptr<CapturePackets> packets;
    std::unique_ptr<LoopbackReader> reader;

    HRESULT hr = com.usable() ? S_OK : E_FAIL;
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
            __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&enumerator));
    if (SUCCEEDED(hr))
        hr = enumerator->GetDevice(m_id.c_str(), &device);
    if (SUCCEEDED(hr))
        hr = device->Activate(
            __uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client));
    if (SUCCEEDED(hr))
        hr = client->GetMixFormat(&mix);
    // The engine asked for the format the list showed; an endpoint whose format changed since
    // is listed again before it is recorded.
    if (SUCCEEDED(hr)
        && (!mix || mix->nChannels != m_channels || int(mix->nSamplesPerSec) != m_rate
            || sample_kind(mix) != m_kind))
        hr = AUDCLNT_E_UNSUPPORTED_FORMAT;
    if (SUCCEEDED(hr))
        hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED,
            AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK, BUFFER_100NS, 0, mix,
            nullptr);
    if (SUCCEEDED(hr)) {
        ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        hr = ready ? client->SetEventHandle(ready) : HRESULT_FROM_WIN32(GetLastError());
    }
    if (SUCCEEDED(hr))
        hr = client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capture));
    if (SUCCEEDED(hr)) {
        LoopbackReader::Format format;
        format.kind = LoopbackSampleKind(m_kind);
        format.channels = m_channels;
        format.out_channels = m_out_channels;
        format.rate = m_rate;
        packets.reset(new (std::nothrow) CapturePackets(capture));
        // make(), not new (std::nothrow): the reader's own buffers must not throw here either.
        if (packets)
            reader = LoopbackReader::make(packets.get(), format, m_callback, m_user_data);
        if (!reader)
            hr = E_OUTOFMEMORY;
    }
    _answer(SUCCEEDED(hr), SUCCEEDED(hr) ? QString() : hresult_text(hr));

    if (SUCCEEDED(hr)) {
        // The capture thread is a "Pro Audio" task, so that a busy machine reaches it in time;
        // without the multimedia scheduler it still runs above ordinary threads.
        DWORD task_index = 0;
        task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &task_index);
        if (task)
            AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH);
        else
            SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);

        bool running = false;
        for (;;) {
            const HANDLE handles[2] = { m_wake, ready };
            DWORD woke = WaitForMultipleObjects(
                running ? 2 : 1, handles, FALSE, running ? WAKE_MS : INFINITE);
            if (woke != WAIT_OBJECT_0 && woke != WAIT_OBJECT_0 + 1 && woke != WAIT_TIMEOUT) {
                // The wait itself failed (a handle gone bad) and would fail again at once: a
                // running stream ends as a lost device rather than spin this thread, and
                // commands are looked for every WAKE_MS from here on, so a close still ends it.
                if (running) {
                    running = false;
                    m_active.store(false);
                    client->Stop();
                }
                Sleep(WAKE_MS);
                woke = WAIT_OBJECT_0;
            }
            if (woke == WAIT_OBJECT_0) {
                const Command c = _take_command();
                if (c == Command::start && !running) {
                    const HRESULT started = client->Start();
                    running = SUCCEEDED(started);
                    if (running)
                        reader->start();
                    m_active.store(running);
                    _answer(running, running ? QString() : hresult_text(started));
                } else if (c == Command::start) {
                    _answer(true);
                } else if (c == Command::stop) {
                    const bool was = running;
                    running = false;
                    m_active.store(false);
                    _answer(!was || SUCCEEDED(client->Stop()));
                } else if (c == Command::close) {
                    if (running)
                        client->Stop();
                    m_active.store(false);
                    break;
                }
                continue;
            }
            if (!running)
                continue;
            // Here the packets are read: no lock, no allocation, no disk.
            if (!reader->read()) {
                // Unplugged, its format changed, or the audio service went away: the engine
                // sees a stream that ended by itself, a lost device.
                running = false;
                m_active.store(false);
                client->Stop();
            }
        }
    }

    if (task)
        AvRevertMmThreadCharacteristics(task);
    reader.reset();
    packets.reset();
    release(capture);
    release(client);
    release(device);
    release(enumerator);
    if (mix)
        CoTaskMemFree(mix);
    if (ready)
        CloseHandle(ready);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ended = true;
    // A close waits for this answer; an open that failed has had its own.
    if (SUCCEEDED(hr)) {
        m_ok = true;
        m_answered = true;
        m_cv.notify_all();
    }
}

// Holds the registration for the endpoints' news on a thread of its own, which makes and
// releases the enumerator; the news itself comes on threads of the audio service.
class WasapiLoopbackBackend::Watch final : public IMMNotificationClient {
public:
    Watch()
    {
        m_quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!m_quit)
            return;
        try {
            m_thread = std::thread([this] { _run(); });
        } catch (const std::system_error&) {
        }
    }
    ~Watch()
    {
        if (m_thread.joinable()) {
            SetEvent(m_quit);
            m_thread.join();
        }
        if (m_quit)
            CloseHandle(m_quit);
    }
    std::uint64_t default_output_changes() const { return m_changes.load(); }

    // IMMNotificationClient. The object lives as long as the backend, so counting is not needed.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override
    {
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IMMNotificationClient)) {
            *out = static_cast<IMMNotificationClient*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override
    {
        // Each change comes once per role; the console's is the one the sound settings show.
        if (flow == eRender && role == eConsole)
            m_changes.fetch_add(1);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override
    {
        return S_OK;
    }

private:
    void _run()
    {
        ComScope com;
        if (!com.usable())
            return;
        IMMDeviceEnumerator* enumerator = nullptr;
        if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&enumerator))))
            return;
        const bool registered = SUCCEEDED(enumerator->RegisterEndpointNotificationCallback(this));
        WaitForSingleObject(m_quit, INFINITE);
        if (registered)
            enumerator->UnregisterEndpointNotificationCallback(this);
        release(enumerator);
    }

    HANDLE m_quit = nullptr;
    std::thread m_thread;
    std::atomic<std::uint64_t> m_changes { 0 };
};

WasapiLoopbackBackend::WasapiLoopbackBackend()
    : m_watch(std::make_unique<Watch>())
{
}

WasapiLoopbackBackend::~WasapiLoopbackBackend() = default;

std::uint64_t WasapiLoopbackBackend::default_output_changes() const
{
    return m_watch->default_output_changes();
}

void WasapiLoopbackBackend::_ensure_listed()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_listed)
            return;
    }
    refresh_devices();
}

QList<int> WasapiLoopbackBackend::refresh_devices()
{
    // Read without the lock: the audio service may take its time, and the list stays usable.
    std::vector<Endpoint> found;
    QString error;
    {
        ComScope com;
        IMMDeviceEnumerator* enumerator = nullptr;
        IMMDeviceCollection* collection = nullptr;
        HRESULT hr = com.usable() ? S_OK : E_FAIL;
        if (SUCCEEDED(hr))
            hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&enumerator));
        if (SUCCEEDED(hr))
            hr = enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &collection);
        UINT count = 0;
        if (SUCCEEDED(hr))
            hr = collection->GetCount(&count);
        for (UINT i = 0; SUCCEEDED(hr) && i < count; ++i) {
            IMMDevice* device = nullptr;
            if (FAILED(collection->Item(i, &device)))
                continue;
            Endpoint endpoint;
            if (read_endpoint(device, &endpoint))
                found.push_back(std::move(endpoint));
            release(device);
        }
        if (FAILED(hr))
            error = hresult_text(hr);
        release(collection);
        release(enumerator);
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    m_listed = true;
    m_list_error = error;
    // Each endpoint keeps its index by its id; one that went away leaves its index empty.
    QList<int> vanished;
    for (std::size_t i = 0; i < m_endpoints.size(); ++i) {
        Endpoint& known = m_endpoints[i];
        auto it = std::find_if(
            found.begin(), found.end(), [&known](const Endpoint& e) { return e.id == known.id; });
        if (it == found.end()) {
            if (known.present)
                vanished.append(static_cast<int>(i));
            known.present = false;
            continue;
        }
        known = std::move(*it);
        found.erase(it);
    }
    for (Endpoint& e : found)
        m_endpoints.push_back(std::move(e));
    return vanished;
}

int WasapiLoopbackBackend::device_count(QString* error)
{
    _ensure_listed();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_list_error.isEmpty() && m_endpoints.empty()) {
        if (error)
            *error = m_list_error;
        return -1;
    }
    return static_cast<int>(m_endpoints.size());
}

std::optional<AudioDeviceInfo> WasapiLoopbackBackend::device_info(int dev_idx)
{
    _ensure_listed();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (dev_idx < 0 || dev_idx >= static_cast<int>(m_endpoints.size()))
        return std::nullopt;
    const Endpoint& e = m_endpoints[std::size_t(dev_idx)];
    if (!e.present)
        return std::nullopt;
    AudioDeviceInfo info;
    info.name = e.name;
    info.hostApi = 0;
    info.maxInputChannels = e.kind >= 0 ? e.channels : 0;
    info.defaultSampleRate = e.rate;
    // What an output device plays, at that device's rate.
    info.isMonitor = true;
    return info;
}

std::optional<QString> WasapiLoopbackBackend::host_api_name(int host_api)
{
    if (host_api != 0)
        return std::nullopt;
    return QString::fromLatin1(HOST_API_NAME);
}

bool WasapiLoopbackBackend::is_input_format_supported(int dev_idx, int channels, double rate)
{
    _ensure_listed();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (dev_idx < 0 || dev_idx >= static_cast<int>(m_endpoints.size()))
        return false;
    const Endpoint& e = m_endpoints[std::size_t(dev_idx)];
    // Shared mode runs at the endpoint's mix format; fewer channels are its first ones.
    return e.present && e.kind >= 0 && channels >= 1 && channels <= e.channels
        && rate == static_cast<double>(e.rate);
}

AudioStreamHandle WasapiLoopbackBackend::open_input_stream(int dev_idx, int channels, double rate,
    unsigned long /*frames_per_buffer*/, AudioInputCallback callback, void* user_data,
    QString* error)
{
    Endpoint endpoint;
    {
        _ensure_listed();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (dev_idx >= 0 && dev_idx < static_cast<int>(m_endpoints.size()))
            endpoint = m_endpoints[std::size_t(dev_idx)];
        else
            endpoint.present = false;
    }
    auto fail = [error](HRESULT hr) -> AudioStreamHandle {
        if (error)
            *error = hresult_text(hr);
        return nullptr;
    };
    if (!endpoint.present || !callback)
        return fail(AUDCLNT_E_DEVICE_INVALIDATED);
    if (endpoint.kind < 0 || channels < 1 || channels > endpoint.channels
        || rate != static_cast<double>(endpoint.rate))
        return fail(AUDCLNT_E_UNSUPPORTED_FORMAT);
    auto* stream = new (std::nothrow) Stream(endpoint.id, endpoint.channels, channels,
        endpoint.rate, endpoint.kind, callback, user_data);
    if (!stream)
        return fail(E_OUTOFMEMORY);
    QString why;
    if (!stream->open(&why)) {
        delete stream;
        if (error)
            *error = why;
        return nullptr;
    }
    ++m_open_streams;
    return stream;
}

bool WasapiLoopbackBackend::start_stream(AudioStreamHandle stream, QString* error)
{
    if (!stream) {
        if (error)
            *error = hresult_text(E_POINTER);
        return false;
    }
    return static_cast<Stream*>(stream)->start(error);
}

bool WasapiLoopbackBackend::stop_stream(AudioStreamHandle stream)
{
    return stream && static_cast<Stream*>(stream)->stop();
}

bool WasapiLoopbackBackend::is_stream_active(AudioStreamHandle stream)
{
    return stream && static_cast<Stream*>(stream)->active();
}

bool WasapiLoopbackBackend::close_stream(AudioStreamHandle stream)
{
    if (!stream)
        return false;
    delete static_cast<Stream*>(stream);
    --m_open_streams;
    return true;
}
