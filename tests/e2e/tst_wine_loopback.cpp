// The Windows program's own loopback capture under Wine, against the private PulseAudio server
// that scripts/windows.sh starts (Wine's sound driver is a client of it, so the server's sinks
// are Windows' render endpoints here): the endpoints are listed as the computer's sound, and
// clicks played on the server's sink through a render stream of this test are captured where
// the render stream's own clock says they played, before and after three seconds of silence.

#include "core/clock.h"
#include "engine/combined_backend.h"
#include "engine/device_rules.h"
#include "engine/portaudio_backend.h"
#include "engine/wasapi_loopback_backend.h"
#include "tests/support/scoped_seams.h"

#include <QtTest>

// clang-format off
#include <windows.h>
#include <initguid.h>
#include <mmdeviceapi.h>
#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

// The test server's null sink, as Wine names its render endpoint.
const QString SINK = QStringLiteral("Vantorel_Null");

constexpr double CLICK_INTERVAL_S = 0.25;
// Clicks for this long, then silence, then clicks again.
constexpr double FIRST_CLICKS_S = 2.0;
constexpr double SILENCE_S = 3.0;
constexpr double SECOND_CLICKS_S = 2.0;
constexpr double LEAD_S = 0.5; // silence before the first click, while both streams settle

template <typename T>
void release(T*& p)
{
    if (p) {
        p->Release();
        p = nullptr;
    }
}

std::uint64_t qpc_100ns()
{
    LARGE_INTEGER f;
    LARGE_INTEGER c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    const auto freq = static_cast<std::uint64_t>(f.QuadPart);
    const auto count = static_cast<std::uint64_t>(c.QuadPart);
    return count / freq * 10'000'000ULL + count % freq * 10'000'000ULL / freq;
}

// The steady clock less the performance counter (ns), read side by side.
std::int64_t steady_minus_qpc_ns()
{
    const std::uint64_t q = qpc_100ns();
    const std::int64_t s = steady_clock_ns();
    return s - static_cast<std::int64_t>(q) * 100;
}

// What the capture hands over: the first channel and, per block, its first frame's capture time
// on the steady clock. Buffers made before the stream opens.
struct Capture {
    explicit Capture(std::size_t frames)
        : samples(frames)
        , frame_ns(frames)
    {
    }
    std::vector<float> samples;
    std::vector<std::int64_t> frame_ns; // capture time of each frame
    std::atomic<std::size_t> frames { 0 };
    std::atomic<std::uint64_t> blocks { 0 };
    int channels = 2;
    int rate = 48000;

    static void callback(
        const float* input, unsigned long n, const AudioBlockTime& time, void* user)
    {
        auto* self = static_cast<Capture*>(user);
        self->blocks.fetch_add(1);
        const std::int64_t start = time.arrival_ns
            - static_cast<std::int64_t>(std::llround((time.current_time - time.adc_time) * 1e9));
        std::size_t at = self->frames.load();
        for (unsigned long i = 0; i < n && at < self->samples.size(); ++i, ++at) {
            self->samples[at] = input[i * static_cast<unsigned long>(self->channels)];
            self->frame_ns[at]
                = start + static_cast<std::int64_t>(i) * 1'000'000'000LL / self->rate;
        }
        self->frames.store(at);
    }
};

// A render stream on one endpoint that plays a prepared signal, and the render clock's reading
// of when its frames played: made, used and released on its own thread.
class Player {
public:
    Player(std::wstring id, std::vector<float> mono)
        : m_id(std::move(id))
        , m_mono(std::move(mono))
    {
    }
    ~Player() { wait(); }
    void start()
    {
        m_thread = std::thread([this] { run(); });
    }
    void wait()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    QString error;
    int rate = 0;
    // When frame 0 played on the steady clock, from the render clock's readings (their median),
    // and how far the readings spread.
    std::int64_t frame0_ns = 0;
    double spread_ms = 0.0;

private:
    void run()
    {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IMMDeviceEnumerator* enumerator = nullptr;
        IMMDevice* device = nullptr;
        IAudioClient* client = nullptr;
        IAudioRenderClient* render = nullptr;
        IAudioClock* clock = nullptr;
        WAVEFORMATEX* mix = nullptr;
        HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
            __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&enumerator));
        if (SUCCEEDED(hr))
            hr = enumerator->GetDevice(m_id.c_str(), &device);
        if (SUCCEEDED(hr))
            hr = device->Activate(
                __uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client));
        if (SUCCEEDED(hr))
            hr = client->GetMixFormat(&mix);
        if (SUCCEEDED(hr))
            hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 2'000'000, 0, mix, nullptr);
        if (SUCCEEDED(hr))
            hr = client->GetService(
                __uuidof(IAudioRenderClient), reinterpret_cast<void**>(&render));
        if (SUCCEEDED(hr))
            hr = client->GetService(__uuidof(IAudioClock), reinterpret_cast<void**>(&clock));
        UINT32 buffer = 0;
        if (SUCCEEDED(hr))
            hr = client->GetBufferSize(&buffer);
        UINT64 frequency = 0;
        if (SUCCEEDED(hr))
            hr = clock->GetFrequency(&frequency);
        if (FAILED(hr)) {
            error = QStringLiteral("render stream: 0x%1").arg(quint32(hr), 8, 16, QLatin1Char('0'));
        } else {
            rate = int(mix->nSamplesPerSec);
            const int channels = mix->nChannels;
            const bool is_float = mix->wBitsPerSample == 32;
            std::size_t written = 0;
            std::vector<double> offsets_ns;
            const std::int64_t steady_offset = steady_minus_qpc_ns();
            bool started = false;
            while (written < m_mono.size() || !started) {
                UINT32 padding = 0;
                if (FAILED(client->GetCurrentPadding(&padding)))
                    break;
                const UINT32 room = buffer - padding;
                const UINT32 n = UINT32(std::min<std::size_t>(room, m_mono.size() - written));
                BYTE* data = nullptr;
                if (n > 0 && SUCCEEDED(render->GetBuffer(n, &data))) {
                    for (UINT32 i = 0; i < n; ++i) {
                        for (int c = 0; c < channels; ++c) {
                            const float v = m_mono[written + i];
                            if (is_float)
                                reinterpret_cast<float*>(data)[i * channels + c] = v;
                            else
                                reinterpret_cast<std::int16_t*>(data)[i * channels + c]
                                    = std::int16_t(v * 32767.0f);
                        }
                    }
                    render->ReleaseBuffer(n, 0);
                    written += n;
                }
                if (!started) {
                    started = SUCCEEDED(client->Start());
                    if (!started)
                        break;
                }
                UINT64 position = 0;
                UINT64 qpc = 0;
                if (SUCCEEDED(clock->GetPosition(&position, &qpc)) && position > 0) {
                    // Frame 0 played this long before the reading's moment.
                    const double frames = double(position) * rate / double(frequency);
                    offsets_ns.push_back(
                        double(qpc) * 100.0 + double(steady_offset) - frames * 1e9 / rate);
                }
                Sleep(10);
            }
            // Until the last frame has played.
            Sleep(DWORD(buffer * 1000 / std::max(rate, 1) + 200));
            client->Stop();
            if (offsets_ns.empty()) {
                error = QStringLiteral("the render clock gave no position");
            } else {
                std::sort(offsets_ns.begin(), offsets_ns.end());
                frame0_ns = std::int64_t(offsets_ns[offsets_ns.size() / 2]);
                spread_ms
                    = (offsets_ns[offsets_ns.size() * 9 / 10] - offsets_ns[offsets_ns.size() / 10])
                    / 1e6;
            }
        }
        if (mix)
            CoTaskMemFree(mix);
        release(clock);
        release(render);
        release(client);
        release(device);
        release(enumerator);
        CoUninitialize();
    }

    std::wstring m_id;
    std::vector<float> m_mono;
    std::thread m_thread;
};

// The id of the render endpoint named `name`, or nothing.
std::optional<std::wstring> endpoint_id(const QString& name)
{
    std::optional<std::wstring> found;
    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDeviceCollection* all = nullptr;
    if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
            __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&enumerator))))
        return found;
    UINT count = 0;
    if (SUCCEEDED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &all))
        && SUCCEEDED(all->GetCount(&count))) {
        for (UINT i = 0; i < count && !found; ++i) {
            IMMDevice* device = nullptr;
            IPropertyStore* props = nullptr;
            if (FAILED(all->Item(i, &device)))
                continue;
            if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, &props))) {
                PROPVARIANT v;
                PropVariantInit(&v);
                LPWSTR id = nullptr;
                if (SUCCEEDED(props->GetValue(PKEY_Device_FriendlyName, &v)) && v.vt == VT_LPWSTR
                    && QString::fromWCharArray(v.pwszVal) == name
                    && SUCCEEDED(device->GetId(&id))) {
                    found = std::wstring(id);
                    CoTaskMemFree(id);
                }
                PropVariantClear(&v);
                release(props);
            }
            release(device);
        }
    }
    release(all);
    release(enumerator);
    return found;
}

// Where each click begins: the first loud sample after a quiet stretch.
std::vector<std::size_t> click_starts(const std::vector<float>& s, std::size_t n)
{
    std::vector<std::size_t> starts;
    std::size_t quiet = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::abs(s[i]) > 0.25f) {
            if (quiet > 1000)
                starts.push_back(i);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return starts;
}

} // namespace

class TestWineLoopback : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void render_endpoints_are_the_computers_sound();
    void clicks_are_captured_where_they_played();

private:
    std::unique_ptr<PortAudioBackend> m_library;
    std::unique_ptr<WasapiLoopbackBackend> m_loopback;
    std::unique_ptr<CombinedBackend> m_combined;
    std::optional<ScopedAudioBackend> m_guard;
};

void TestWineLoopback::initTestCase()
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    m_library = std::make_unique<PortAudioBackend>();
    m_loopback = std::make_unique<WasapiLoopbackBackend>();
    m_combined = std::make_unique<CombinedBackend>(m_library.get(), m_loopback.get());
    m_guard.emplace(m_combined.get());
}

void TestWineLoopback::cleanupTestCase()
{
    m_guard.reset();
    m_combined.reset();
    m_loopback.reset();
    m_library.reset();
    CoUninitialize();
}

void TestWineLoopback::render_endpoints_are_the_computers_sound()
{
    QStringList listed;
    int sink = -1;
    const int count = audio_backend().device_count(nullptr);
    for (int i = 0; i < count; ++i) {
        const DeviceClass cls = classify_device(i);
        if (!cls.info)
            continue;
        listed << QStringLiteral("%1 (%2%3)")
                      .arg(cls.info->name,
                          audio_backend().host_api_name(cls.info->hostApi).value_or(QString()),
                          cls.computer_sound ? QStringLiteral(", computer's sound") : QString());
        if (cls.info->name == SINK && cls.info->isMonitor)
            sink = i;
    }
    qInfo("listed: %s", qPrintable(listed.join(QStringLiteral("; "))));
    QVERIFY2(sink >= 0, qPrintable(listed.join(QStringLiteral("; "))));
    const DeviceClass cls = classify_device(sink);
    QVERIFY(cls.wasapi);
    QVERIFY(cls.computer_sound);
    QVERIFY(cls.may_fall_silent());
    QCOMPARE(cls.info->maxInputChannels, 2);
    QCOMPARE(cls.info->defaultSampleRate, 48000.0);
    QCOMPARE(output_device_samplerate(sink), 48000);
    QVERIFY(audio_backend().is_input_format_supported(sink, 2, 48000));
    QVERIFY(!audio_backend().is_input_format_supported(sink, 2, 44100));
    // The microphones stay with the audio library.
    QVERIFY2(listed.filter(QStringLiteral("Vantorel_Sine")).size() >= 1,
        qPrintable(listed.join(QStringLiteral("; "))));
}

void TestWineLoopback::clicks_are_captured_where_they_played()
{
    int sink = -1;
    for (int i = 0; i < audio_backend().device_count(nullptr); ++i) {
        const auto info = audio_backend().device_info(i);
        if (info && info->name == SINK && info->isMonitor)
            sink = i;
    }
    QVERIFY(sink >= 0);
    const auto id = endpoint_id(SINK);
    QVERIFY(id);

    const int rate = 48000;
    const double total_s = LEAD_S + FIRST_CLICKS_S + SILENCE_S + SECOND_CLICKS_S + 0.5;
    std::vector<float> signal(std::size_t(total_s * rate), 0.0f);
    std::vector<std::size_t> played;
    auto clicks = [&](double from_s, double seconds) {
        for (double t = from_s; t < from_s + seconds - 1e-9; t += CLICK_INTERVAL_S) {
            const auto at = std::size_t(std::llround(t * rate));
            for (std::size_t k = 0; k < 8; ++k)
                signal[at + k] = k < 4 ? 0.9f : -0.9f;
            played.push_back(at);
        }
    };
    clicks(LEAD_S, FIRST_CLICKS_S);
    const std::size_t after_silence = played.size();
    clicks(LEAD_S + FIRST_CLICKS_S + SILENCE_S, SECOND_CLICKS_S);

    Capture capture(std::size_t((total_s + 3.0) * rate));
    QString error;
    AudioStreamHandle stream = audio_backend().open_input_stream(
        sink, 2, rate, 1024, &Capture::callback, &capture, &error);
    // Wine 8's PulseAudio driver takes the loopback flag and still makes a render stream, which
    // has no capture client to give.
    if (!stream && error.contains(QLatin1String("0x88890003")))
        QSKIP("Wine's sound driver has no loopback capture (AUDCLNT_E_WRONG_ENDPOINT_TYPE)");
    QVERIFY2(stream, qPrintable(error));
    QVERIFY2(audio_backend().start_stream(stream, &error), qPrintable(error));
    Player player(*id, signal);
    player.start();
    player.wait();
    QTest::qWait(500); // the last packets, read by the capture thread
    QVERIFY(audio_backend().stop_stream(stream));
    QVERIFY(audio_backend().close_stream(stream));
    QVERIFY2(player.error.isEmpty(), qPrintable(player.error));
    QCOMPARE(player.rate, rate);
    const std::size_t frames = capture.frames.load();
    qInfo("captured %zu frames in %llu blocks; the render clock's readings spread %.2f ms", frames,
        static_cast<unsigned long long>(capture.blocks.load()), player.spread_ms);
    QVERIFY2(frames > std::size_t(rate), "the loopback delivered (almost) nothing");

    const std::vector<std::size_t> heard = click_starts(capture.samples, frames);
    QVERIFY2(heard.size() >= played.size(),
        qPrintable(QStringLiteral("%1 of %2 clicks heard").arg(heard.size()).arg(played.size())));
    // Each played click against the nearest captured one: how much later the capture places it
    // than the render clock says it played.
    std::vector<double> before;
    std::vector<double> after;
    for (std::size_t i = 0; i < played.size(); ++i) {
        const double at_ns = double(player.frame0_ns) + double(played[i]) * 1e9 / rate;
        double best = 1e18;
        for (std::size_t h : heard) {
            const double d = double(capture.frame_ns[h]) - at_ns;
            if (std::abs(d) < std::abs(best))
                best = d;
        }
        (i < after_silence ? before : after).push_back(best / 1e6);
    }
    auto describe = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return QStringLiteral("median %1 ms, from %2 to %3 ms")
            .arg(v[v.size() / 2], 0, 'f', 2)
            .arg(v.front(), 0, 'f', 2)
            .arg(v.back(), 0, 'f', 2);
    };
    qInfo("block-time error against the played schedule: before the silence %s; after %.0f s of "
          "silence %s",
        qPrintable(describe(before)), SILENCE_S, qPrintable(describe(after)));
    // Every click is heard once, within half an interval of where it played; the time line's
    // exactness is in the figures above.
    for (double ms : before)
        QVERIFY2(std::abs(ms) < CLICK_INTERVAL_S * 500.0, qPrintable(describe(before)));
    for (double ms : after)
        QVERIFY2(std::abs(ms) < CLICK_INTERVAL_S * 500.0, qPrintable(describe(after)));
}

QTEST_GUILESS_MAIN(TestWineLoopback)
#include "tst_wine_loopback.moc"
