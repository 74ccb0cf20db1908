/*
 * Plays the part of an audio library from lists of scripted devices and opened streams, without
 * touching any hardware. A test adds devices, sets their flags and hands the backend to the code
 * under test, whose open, start, stop and close calls change flags on Stream records that the test
 * can read back. Samples flow the other way: the test pushes blocks through deliver(), which calls
 * the callback given at opening. Devices and streams are guarded by m_mutex, while held refreshes,
 * activity checks and hung stops each wait on a mutex and condition variable of their own. Those
 * waits sleep without m_mutex, so the test can still inspect the fake and release them.
 */
#include "tests/support/fake_audio_backend.h"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

FakeAudioBackend::FakeAudioBackend() = default;

FakeAudioBackend::~FakeAudioBackend()
{
    {
        std::unique_lock<std::mutex> lock(m_activity_mutex);
        m_activity_held = false;
        m_activity_cv.notify_all();
        // The wait gives up the mutex while it sleeps, so the blocked calls can wake, lower the
        // count and notify in their turn.
        m_activity_cv.wait(lock, [this] { return m_activity_waiting == 0; });
    }
    {
        std::unique_lock<std::mutex> lock(m_refresh_mutex);
        m_refreshes_held = false;
        m_refresh_cv.notify_all();
        // This counts whole refreshes, not just the held ones, so destruction may also sit out the
        // two seconds a refresh spends waiting for streams to close.
        m_refresh_cv.wait(lock, [this] { return m_refreshes_in_progress == 0; });
    }
    std::unique_lock<std::mutex> lock(m_stop_mutex);
    // Nothing sets this back to false: after one release, later stops of a hang_stop device pass
    // straight through.
    m_stops_released = true;
    m_stop_cv.notify_all();
    m_stop_cv.wait(lock, [this] { return m_stops_in_progress == 0; });
}

int FakeAudioBackend::add_host_api(const QString& name)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_host_apis.push_back(name);
    return static_cast<int>(m_host_apis.size()) - 1;
}

int FakeAudioBackend::add_device(const QString& name, int host_api, int max_input_channels,
    int max_output_channels, double default_rate)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Device d;
    d.info.name = name;
    d.info.hostApi = host_api;
    d.info.maxInputChannels = max_input_channels;
    d.info.maxOutputChannels = max_output_channels;
    d.info.defaultSampleRate = default_rate;
    m_devices.push_back(d);
    return static_cast<int>(m_devices.size()) - 1;
}

int FakeAudioBackend::add_server_source(const QString& description, const QString& source_name,
    int host_api, bool monitor, int channels, double rate)
{
    // add_device locks m_mutex again on this thread, which only a recursive mutex allows. Holding
    // it across both steps keeps other threads from seeing the device before its device string and
    // flags are set, and keeps idx and the reference good.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const int idx = add_device(description, host_api, channels, 0, rate);
    Device& d = m_devices[static_cast<size_t>(idx)];
    d.info.deviceString = QStringLiteral("pulse:DEVICE=%1").arg(source_name);
    d.info.isMonitor = monitor;
    d.supports_all = true; // the server converts whatever the stream asks for
    return idx;
}

QList<int> FakeAudioBackend::refresh_devices()
{
    {
        // Held without the main lock, so the test and the window go on reading the devices.
        std::unique_lock<std::mutex> lock(m_refresh_mutex);
        // Counted before the hold, so a test can see that a refresh has begun while it is still
        // blocked.
        ++m_refresh_count;
        ++m_refreshes_in_progress;
        if (m_refreshes_held) {
            ++m_refreshes_waiting;
            // The result is not looked at: a refresh that times out goes on just like a released
            // one. The hold itself stays in force for the next refresh.
            m_refresh_cv.wait_for(lock, std::chrono::milliseconds(m_refresh_give_up_ms),
                [this] { return !m_refreshes_held; });
            --m_refreshes_waiting;
        }
    }
    if (restarts_to_list.load()) {
        // Polls 40 times at 50 ms, two seconds in all. open_stream_count() takes m_mutex only for
        // each look, so close_stream can get in between.
        for (int i = 0; i < 40 && open_stream_count() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // With a stream still open no restart is counted, but the refresh goes on and reports
        // vanished devices all the same.
        if (open_stream_count() == 0)
            ++library_restarts;
    }
    QList<int> gone;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (size_t i = 0; i < m_devices.size(); ++i) {
            Device& d = m_devices[i];
            // The vanished flag makes each device reported once. Its entry stays in the list so
            // that indexes hold: when device 1 of 3 vanishes, device 2 is still 2 and device_count
            // still says 3.
            if (d.vanishes && !d.vanished) {
                d.vanished = true;
                gone.append(static_cast<int>(i));
            }
        }
    }
    std::lock_guard<std::mutex> lock(m_refresh_mutex);
    // Lowered only after the last use of the device list, since the destructor takes zero to mean
    // that no refresh is at work.
    --m_refreshes_in_progress;
    m_refresh_cv.notify_all();
    return gone;
}

void FakeAudioBackend::hold_refreshes(int give_up_ms)
{
    std::lock_guard<std::mutex> lock(m_refresh_mutex);
    m_refreshes_held = true;
    // Read when a refresh begins its wait, so a new limit does not change one that is already
    // waiting.
    m_refresh_give_up_ms = give_up_ms;
}

void FakeAudioBackend::release_refreshes()
{
    std::lock_guard<std::mutex> lock(m_refresh_mutex);
    m_refreshes_held = false;
    m_refresh_cv.notify_all();
}

int FakeAudioBackend::refreshes_waiting() const
{
    std::lock_guard<std::mutex> lock(m_refresh_mutex);
    return m_refreshes_waiting;
}

int FakeAudioBackend::refresh_count() const
{
    std::lock_guard<std::mutex> lock(m_refresh_mutex);
    return m_refresh_count;
}

FakeAudioBackend::Device& FakeAudioBackend::device(int dev_idx)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (dev_idx < 0 || dev_idx >= static_cast<int>(m_devices.size()))
        throw std::out_of_range("no such fake device");
    return m_devices[static_cast<size_t>(dev_idx)];
}

void FakeAudioBackend::set_list_error(const QString& error)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_list_error = error;
}

void FakeAudioBackend::clear()
{
    // Streams, recorded format queries and the list error are kept. Streams hold their old
    // dev_idx, which the server listing checks against the new size of the list.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_devices.clear();
    m_host_apis.clear();
}

// The pointers stay good for the life of the fake, because closing a stream marks its record and
// does not remove it.
std::vector<FakeAudioBackend::Stream*> FakeAudioBackend::streams() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::vector<Stream*> out;
    for (const auto& s : m_streams)
        out.push_back(s.get());
    return out;
}

FakeAudioBackend::Stream* FakeAudioBackend::stream_for_device(int dev_idx) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Searches from the newest back, so a device opened twice gives the second stream, even when
    // that one is closed.
    for (auto it = m_streams.rbegin(); it != m_streams.rend(); ++it) {
        if ((*it)->dev_idx == dev_idx)
            return it->get();
    }
    return nullptr;
}

int FakeAudioBackend::open_stream_count() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    int n = 0;
    for (const auto& s : m_streams)
        n += s->closed ? 0 : 1;
    return n;
}

int FakeAudioBackend::started_stream_count() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    int n = 0;
    for (const auto& s : m_streams)
        n += (s->started && !s->closed) ? 1 : 0;
    return n;
}

int FakeAudioBackend::started_stream_count_since(std::size_t first) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    int n = 0;
    // With 3 streams before and 2 opened since, first = 3 looks at indexes 3 and 4. A first at or
    // past the end gives 0.
    for (std::size_t i = first; i < m_streams.size(); ++i)
        n += (m_streams[i]->started && !m_streams[i]->closed) ? 1 : 0;
    return n;
}

void FakeAudioBackend::set_open_hook(std::function<void(int dev_idx)> hook)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_open_hook = std::move(hook);
}

QList<FakeAudioBackend::FormatQuery> FakeAudioBackend::format_queries() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_queries;
}

void FakeAudioBackend::clear_format_queries()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_queries.clear();
}

void FakeAudioBackend::deliver(
    Stream* stream, const std::vector<float>& interleaved, const AudioBlockTime& time)
{
    AudioInputCallback cb;
    void* user;
    int ch;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // The stream need not have been started: being open with a callback is enough.
        if (!stream || stream->closed || !stream->callback)
            throw std::logic_error("deliver() to a stream that is not open");
        cb = stream->callback;
        user = stream->user_data;
        // Turns samples into frames: 960 interleaved samples on 2 channels make 480 frames. The
        // division drops an incomplete last frame.
        ch = stream->channels;
    }
    // Called without the lock, as a real audio thread runs beside the worker.
    cb(interleaved.data(), static_cast<unsigned long>(interleaved.size() / static_cast<size_t>(ch)),
        time, user);
}

void FakeAudioBackend::deliver_constant(Stream* stream, float value, int blocks)
{
    // One block is built and sent again each time: 480 frames of 2 channels make 960 equal
    // samples.
    const std::vector<float> block(
        static_cast<size_t>(stream->frames_per_buffer) * static_cast<size_t>(stream->channels),
        value);
    for (int i = 0; i < blocks; ++i)
        deliver(stream, block);
}

int FakeAudioBackend::device_count(QString* error)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // An empty text means no failure. Otherwise the caller gets -1, and the text if it passed a
    // place for it.
    if (!m_list_error.isEmpty()) {
        if (error)
            *error = m_list_error;
        return -1;
    }
    return static_cast<int>(m_devices.size());
}

std::optional<AudioDeviceInfo> FakeAudioBackend::device_info(int dev_idx)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (dev_idx < 0 || dev_idx >= static_cast<int>(m_devices.size()))
        return std::nullopt;
    const Device& d = m_devices[static_cast<size_t>(dev_idx)];
    if (d.info_fails || d.vanished)
        return std::nullopt;
    return d.info;
}

std::optional<QString> FakeAudioBackend::host_api_name(int host_api)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (host_api < 0 || host_api >= static_cast<int>(m_host_apis.size()))
        return std::nullopt;
    return m_host_apis[static_cast<size_t>(host_api)];
}

bool FakeAudioBackend::is_input_format_supported(int dev_idx, int channels, double rate)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Recorded before the checks, so queries for unknown devices or impossible channel counts show
    // up in format_queries() too.
    m_queries.append({ dev_idx, channels, rate });
    if (dev_idx < 0 || dev_idx >= static_cast<int>(m_devices.size()))
        return false;
    const Device& d = m_devices[static_cast<size_t>(dev_idx)];
    // Comes before supports_all, so even a device that supports everything is held to its channel
    // limit.
    if (channels < 1 || channels > d.info.maxInputChannels)
        return false;
    if (d.supports_all)
        return true;
    // Pairs hold whole rates, so the rate is rounded first: 44099.6 is looked up as 44100.
    return d.supported.count({ channels, static_cast<int>(std::lround(rate)) }) > 0;
}

AudioStreamHandle FakeAudioBackend::open_input_stream(int dev_idx, int channels, double rate,
    unsigned long frames_per_buffer, AudioInputCallback callback, void* user_data, QString* error)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto fail = [&](const char* why) -> AudioStreamHandle {
        if (error)
            *error = QString::fromLatin1(why);
        return nullptr;
    };
    // Runs under m_mutex, so the hook may call back into the fake on this thread, but other
    // threads wait until it returns. It runs before the device is looked up, so a device it adds
    // or a flag it sets already counts for this opening.
    if (m_open_hook)
        m_open_hook(dev_idx);
    if (dev_idx < 0 || dev_idx >= static_cast<int>(m_devices.size()))
        return fail("Invalid device");
    const Device& d = m_devices[static_cast<size_t>(dev_idx)];
    if (d.fail_open || d.fail_open_rates.count(static_cast<int>(std::lround(rate))))
        return fail("Unanticipated host error");
    if (channels < 1 || channels > d.info.maxInputChannels || d.fail_open_channels.count(channels))
        return fail("Invalid number of channels");
    // A stream that is stopped but not closed still holds the device, and so does a peak stream.
    if (d.exclusive) {
        for (const auto& other : m_streams) {
            if (other->dev_idx == dev_idx && !other->closed)
                return fail("Device unavailable");
        }
    }
    // Each stream is allocated on its own because the handle is its address, which must not move
    // when m_streams grows.
    auto s = std::make_unique<Stream>();
    s->dev_idx = dev_idx;
    s->channels = channels;
    s->rate = rate;
    s->frames_per_buffer = frames_per_buffer;
    s->callback = callback;
    s->user_data = user_data;
    // Numbers start at 100: the first such stream opens as 100 and becomes 101 when started, so a
    // listing made after the start no longer shows 100.
    if (d.server_source)
        s->server_stream = m_next_server_stream++;
    m_streams.push_back(std::move(s));
    return m_streams.back().get();
}

AudioStreamHandle FakeAudioBackend::open_peak_stream(
    int dev_idx, int channels, AudioInputCallback callback, void* user_data, QString* /*error*/)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (dev_idx < 0 || dev_idx >= static_cast<int>(m_devices.size())
        || !m_devices[static_cast<size_t>(dev_idx)].peaks)
        return nullptr;
    // Unlike open_input_stream, this skips the open hook, the channel limits and the exclusive
    // check. The rate and block size stay 0, and no server stream is made.
    auto s = std::make_unique<Stream>();
    s->dev_idx = dev_idx;
    s->channels = channels;
    s->callback = callback;
    s->user_data = user_data;
    s->peaks = true;
    m_streams.push_back(std::move(s));
    return m_streams.back().get();
}

bool FakeAudioBackend::start_stream(AudioStreamHandle stream, QString* error)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto* s = static_cast<Stream*>(stream);
    // A failed start leaves the stream open, not started, and with its server stream number
    // unchanged.
    if (m_devices[static_cast<size_t>(s->dev_idx)].fail_start) {
        if (error)
            *error = QStringLiteral("Device unavailable");
        return false;
    }
    s->started = true;
    // The pulse plugin prepares its PCM again as it starts, which makes a new stream.
    if (s->server_stream)
        s->server_stream = m_next_server_stream++;
    return true;
}

bool FakeAudioBackend::stop_stream(AudioStreamHandle stream)
{
    bool hang = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // The flag is read in a scope of its own because m_stop_mutex must not be taken while
        // m_mutex is held.
        hang = m_devices[static_cast<size_t>(static_cast<Stream*>(stream)->dev_idx)].hang_stop;
    }
    if (hang) {
        // Waits without the main lock, so the test can go on driving and inspecting streams.
        std::unique_lock<std::mutex> lock(m_stop_mutex);
        ++m_stops_in_progress;
        m_stop_cv.wait(lock, [this] { return m_stops_released; });
        {
            std::lock_guard<std::recursive_mutex> inner(m_mutex);
            // Set only after the release, so a started stream still counts as active while its
            // stop hangs.
            static_cast<Stream*>(stream)->stopped = true;
        }
        --m_stops_in_progress;
        m_stop_cv.notify_all();
        return true;
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    static_cast<Stream*>(stream)->stopped = true;
    return true;
}

void FakeAudioBackend::hold_activity_checks()
{
    std::lock_guard<std::mutex> lock(m_activity_mutex);
    m_activity_held = true;
}

void FakeAudioBackend::release_activity_checks()
{
    std::lock_guard<std::mutex> lock(m_activity_mutex);
    m_activity_held = false;
    m_activity_cv.notify_all();
}

int FakeAudioBackend::activity_checks_waiting() const
{
    std::lock_guard<std::mutex> lock(m_activity_mutex);
    return m_activity_waiting;
}

bool FakeAudioBackend::is_stream_active(AudioStreamHandle stream)
{
    {
        std::unique_lock<std::mutex> held(m_activity_mutex);
        // Each call is counted, held or not; when nothing is held, the wait returns at once and
        // the count drops again.
        ++m_activity_waiting;
        m_activity_cv.wait(held, [this] { return !m_activity_held; });
        --m_activity_waiting;
        // Wakes the destructor, which waits for this count to reach zero.
        m_activity_cv.notify_all();
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto* s = static_cast<Stream*>(stream);
    return s->started && !s->stopped && !s->failed;
}

void FakeAudioBackend::fail_stream(Stream* stream)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The stream stays open and goes on counting in open_stream_count() until it is closed.
    stream->failed = true;
}

void FakeAudioBackend::release_stops()
{
    std::lock_guard<std::mutex> lock(m_stop_mutex);
    m_stops_released = true;
    m_stop_cv.notify_all();
}

int FakeAudioBackend::stops_in_progress() const
{
    std::lock_guard<std::mutex> lock(m_stop_mutex);
    return m_stops_in_progress;
}

bool FakeAudioBackend::close_stream(AudioStreamHandle stream)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The record stays for inspection, but a later deliver() to it throws. Dropping the server
    // number takes it out of the listings.
    static_cast<Stream*>(stream)->closed = true;
    static_cast<Stream*>(stream)->server_stream.reset();
    return true;
}

// Keeps only a pointer, so the fake must outlive its listers. They all share the fake's hook and
// listing count.
class FakeAudioBackend::Lister final : public ServerStreamLister {
public:
    explicit Lister(FakeAudioBackend* fake)
        : m_fake(fake)
    {
    }
    std::optional<std::vector<ServerStream>> list() override
    {
        return m_fake->_list_server_streams();
    }

private:
    FakeAudioBackend* m_fake;
};

std::uint32_t FakeAudioBackend::add_server_stream(std::uint32_t source)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Draws from the same counter as opened streams, so the two kinds do not share an index.
    // Streams added here stay in later listings, as nothing removes them.
    m_other_server_streams.push_back({ m_next_server_stream++, source });
    return m_other_server_streams.back().index;
}

void FakeAudioBackend::set_server_listing_hook(std::function<void()> hook)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_listing_hook = std::move(hook);
}

int FakeAudioBackend::server_listings() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_server_listings;
}

std::unique_ptr<ServerStreamLister> FakeAudioBackend::server_stream_lister()
{
    return std::make_unique<Lister>(this);
}

std::optional<std::vector<ServerStream>> FakeAudioBackend::_list_server_streams()
{
    std::function<void()> hook;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        ++m_server_listings;
        // Copied so that it can run without the lock: the hook may then wait for another thread
        // that uses the fake, or replace itself.
        hook = m_listing_hook;
    }
    if (hook)
        hook();
    // Read after the hook, which can therefore make this very listing fail. No value means no
    // answer, unlike an empty list, which means no streams.
    if (server_unanswered.load())
        return std::nullopt;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::vector<ServerStream> out = m_other_server_streams;
    for (const auto& s : m_streams) {
        // Leaves out closed streams, which have lost their number, and streams whose device index
        // is past the end after clear().
        if (!s->server_stream || s->dev_idx >= static_cast<int>(m_devices.size()))
            continue;
        const Device& d = m_devices[static_cast<size_t>(s->dev_idx)];
        // Checked again because a test may have removed the source through device() since the
        // stream was opened.
        if (d.server_source)
            out.push_back({ *s->server_stream, *d.server_source });
    }
    return out;
}
