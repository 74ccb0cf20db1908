/*
 * Runs a PulseAudio client on its own loop thread and passes the peaks that recording streams
 * deliver to a caller's function. open() makes or reuses the one context, connects a paused stream
 * and waits until it is ready; start() and stop() unpause and pause it, and close() detaches and
 * frees it. The loop's lock guards the context and the streams, and the read callback runs under
 * it too. Nothing here keeps a list of open streams, so the caller must close each one before the
 * ServerPeakStreams object goes.
 */
#include "engine/server_peaks.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <atomic>
#include <chrono>
#include <thread>

// Belongs to the caller from open() until close() deletes it. PulseAudio holds its bare address as
// the read callback's user data, so it must stay in place until that callback is cleared.
struct ServerPeakStreams::Stream {
    pa_stream* stream = nullptr;
    AudioInputCallback callback = nullptr;
    void* user_data = nullptr;
    int channels = 1;
    // What the caller last asked for, not what the server does: it stays true when the server ends
    // the stream, so active() checks the stream's state as well.
    std::atomic<bool> started { false };
};

namespace {

using Clock = std::chrono::steady_clock;

// Runs on the connection's thread with its lock held: hands every waiting block of peaks over.
void on_read(pa_stream* s, size_t /*bytes*/, void* user_data)
{
    const auto* stream = static_cast<const ServerPeakStreams::Stream*>(user_data);
    // One float for each channel: 4 bytes for mono, 8 for stereo, so 16 stereo bytes are handed
    // over as 2 frames.
    const size_t frame = sizeof(float) * static_cast<size_t>(stream->channels);
    const void* data = nullptr;
    size_t length = 0;
    while (pa_stream_peek(s, &data, &length) >= 0 && length > 0) {
        // No data with a length is a hole the server left: nothing to measure.
        if (data && length >= frame)
            stream->callback(static_cast<const float*>(data), length / frame, AudioBlockTime {},
                stream->user_data);
        // Peeking leaves the block in the queue, so without this the loop would see the same one
        // again. Holes must be dropped too; only a length of 0, an empty queue, ends the loop
        // without a drop.
        pa_stream_drop(s);
    }
}

// With the loop's lock held, waits for `done` (or for `failed`) by letting the loop run in
// short steps; false once the deadline has passed or `failed` held.
template <typename Done, typename Failed>
bool wait_for(pa_threaded_mainloop* loop, Clock::time_point deadline, Done done, Failed failed)
{
    // The goal is tested before failure and deadline, so a state reached during the last sleep
    // still counts.
    while (!done()) {
        if (failed() || Clock::now() >= deadline)
            return false;
        // The loop's thread needs the lock to handle the server's replies; were it kept here, the
        // awaited state would never come. The lock is recursive, so the caller must hold it just
        // once.
        pa_threaded_mainloop_unlock(loop);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pa_threaded_mainloop_lock(loop);
    }
    return true;
}

// The fallback serves when the context has no error of its own, as when a wait simply ran out of
// time. Call it before _disconnect(), which drops the context the error is read from.
QString server_error(pa_context* ctx, const char* fallback)
{
    const int err = ctx ? pa_context_errno(ctx) : 0;
    return err != 0 ? QString::fromUtf8(pa_strerror(err)) : QString::fromLatin1(fallback);
}

// Locks the connection's loop for a scope.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop)
        : m_loop(loop)
    {
        // PulseAudio forbids taking this lock on the loop's own thread, so a peak callback must
        // not call start(), stop() or close().
        pa_threaded_mainloop_lock(m_loop);
    }
    ~LoopLock() { pa_threaded_mainloop_unlock(m_loop); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* m_loop;
};

} // namespace

ServerPeakStreams::ServerPeakStreams(int timeout_ms)
    : m_timeout_ms(timeout_ms)
    , m_loop(pa_threaded_mainloop_new())
{
    // Without a running thread the loop is useless, so m_loop becomes null; open() then reports an
    // error and start(), stop() and active() return false.
    if (m_loop && pa_threaded_mainloop_start(m_loop) < 0) {
        pa_threaded_mainloop_free(m_loop);
        m_loop = nullptr;
    }
}

ServerPeakStreams::~ServerPeakStreams()
{
    if (!m_loop)
        return;
    {
        // The scope ends before the loop is stopped: stopping waits for the loop's thread, which
        // could not finish while this lock was held.
        LoopLock lock(m_loop);
        _disconnect();
    }
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

void ServerPeakStreams::_disconnect()
{
    if (!m_ctx)
        return;
    pa_context_disconnect(m_ctx);
    pa_context_unref(m_ctx);
    m_ctx = nullptr;
}

bool ServerPeakStreams::_connected(QString* error)
{
    if (m_ctx && pa_context_get_state(m_ctx) == PA_CONTEXT_READY)
        return true;
    // A connection that failed (the server went away) is made anew; its streams have ended.
    _disconnect();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Vantorel");
    m_ctx = pa_context_new_with_proplist(
        pa_threaded_mainloop_get_api(m_loop), "Vantorel meters", props);
    // The context keeps its own copy of the properties.
    pa_proplist_free(props);
    // Never spawns a server: a source was listed by one that runs.
    if (!m_ctx || pa_context_connect(m_ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        if (error)
            *error = server_error(m_ctx, "no connection to the sound server");
        _disconnect();
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(m_timeout_ms);
    pa_context* ctx = m_ctx;
    const bool ready = wait_for(
        m_loop, deadline, [ctx] { return pa_context_get_state(ctx) == PA_CONTEXT_READY; },
        [ctx] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)); });
    // The half-made context is dropped after its error is read, so the next open() begins with a
    // new one.
    if (!ready) {
        if (error)
            *error = server_error(m_ctx, "the sound server did not answer");
        _disconnect();
    }
    return ready;
}

ServerPeakStreams::Stream* ServerPeakStreams::open(const QByteArray& source, int channels,
    AudioInputCallback callback, void* user_data, QString* error)
{
    if (!m_loop || !callback || channels < 1 || channels > 2) {
        if (error)
            *error = QStringLiteral("no peak stream for this device");
        return nullptr;
    }
    LoopLock lock(m_loop);
    if (!_connected(error))
        return nullptr;
    pa_sample_spec format {};
    format.format = PA_SAMPLE_FLOAT32NE;
    format.rate = PEAKS_PER_SECOND;
    format.channels = static_cast<uint8_t>(channels);
    pa_channel_map map {};
    pa_channel_map_init_auto(&map, format.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, METER_PROPERTY, "1");
    pa_stream* s = pa_stream_new_with_proplist(m_ctx, "Vantorel meter", &format, &map, props);
    pa_proplist_free(props);
    if (!s) {
        if (error)
            *error = server_error(m_ctx, "the sound server refused a stream");
        return nullptr;
    }
    // Held by a unique_ptr until the stream is ready, so the failure return below frees it.
    auto stream = std::make_unique<Stream>();
    stream->stream = s;
    stream->callback = callback;
    stream->user_data = user_data;
    stream->channels = channels;
    pa_stream_set_read_callback(s, &on_read, stream.get());
    // Every peak as it is measured; the server is told not to move the stream to another source
    // when this one goes, so that a meter never shows another device's sound.
    pa_buffer_attr attr {};
    attr.maxlength = static_cast<uint32_t>(-1);
    // A fragment of one frame, 4 or 8 bytes, keeps the server from gathering several peaks before
    // sending; the maximum length above is left to the server.
    attr.fragsize = static_cast<uint32_t>(sizeof(float) * static_cast<size_t>(channels));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT
        | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
    const auto deadline = Clock::now() + std::chrono::milliseconds(m_timeout_ms);
    // A refused connect request skips the wait. The deadline is counted from here, after
    // _connected() has done its own waiting.
    const bool ready = pa_stream_connect_record(s, source.constData(), &attr, flags) >= 0
        && wait_for(
            m_loop, deadline, [s] { return pa_stream_get_state(s) == PA_STREAM_READY; },
            [s] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(s)); });
    if (!ready) {
        if (error)
            *error = server_error(m_ctx, "the sound server did not open the source");
        // Cleared first, since the Stream it points to is freed on return.
        pa_stream_set_read_callback(s, nullptr, nullptr);
        pa_stream_disconnect(s);
        pa_stream_unref(s);
        return nullptr;
    }
    return stream.release();
}

bool ServerPeakStreams::start(Stream* stream, QString* error)
{
    if (!stream || !m_loop)
        return false;
    LoopLock lock(m_loop);
    pa_operation* op = pa_stream_get_state(stream->stream) == PA_STREAM_READY
        ? pa_stream_cork(stream->stream, 0, nullptr, nullptr)
        : nullptr;
    if (!op) {
        if (error)
            *error = server_error(m_ctx, "the stream has ended");
        return false;
    }
    // This releases the handle and does not cancel the request. Success means the request was
    // issued, not that the server has already acted on it.
    pa_operation_unref(op);
    stream->started = true;
    return true;
}

bool ServerPeakStreams::stop(Stream* stream)
{
    if (!stream || !m_loop)
        return false;
    LoopLock lock(m_loop);
    // Cleared before the state is looked at, so active() turns false even if the pause request
    // fails. A stream that has already ended counts as stopped.
    stream->started = false;
    if (pa_stream_get_state(stream->stream) != PA_STREAM_READY)
        return true;
    pa_operation* op = pa_stream_cork(stream->stream, 1, nullptr, nullptr);
    if (op)
        pa_operation_unref(op);
    return op != nullptr;
}

bool ServerPeakStreams::active(Stream* stream)
{
    if (!stream || !m_loop)
        return false;
    LoopLock lock(m_loop);
    return stream->started && pa_stream_get_state(stream->stream) == PA_STREAM_READY;
}

void ServerPeakStreams::close(Stream* stream)
{
    if (!stream)
        return;
    if (m_loop) {
        LoopLock lock(m_loop);
        // Callbacks run with this lock held, so none is in progress here, and once cleared none
        // can begin; the delete below relies on that.
        pa_stream_set_read_callback(stream->stream, nullptr, nullptr);
        if (pa_stream_get_state(stream->stream) == PA_STREAM_READY)
            pa_stream_disconnect(stream->stream);
        pa_stream_unref(stream->stream);
    }
    delete stream;
}
