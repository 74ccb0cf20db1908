#include "engine/pulse_sources.h"

#include "engine/server_peaks.h"

#include <QHash>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

#include <chrono>
#include <memory>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Runs the loop until `done` (given the context's state) says so; false when the context failed
// or the deadline came first. The poll waits at most until the deadline, however silent the
// server is.
template <typename Done>
bool run_until(pa_mainloop* loop, pa_context* ctx, Clock::time_point deadline, Done done)
{
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(ctx);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)
            return false;
        if (done(state))
            return true;
        const auto left
            = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now())
                  .count();
        if (left <= 0)
            return false;
        if (pa_mainloop_prepare(loop, static_cast<int>(left)) < 0 || pa_mainloop_poll(loop) < 0
            || pa_mainloop_dispatch(loop) < 0)
            return false;
    }
}

bool is_ready(pa_context_state_t state) { return state == PA_CONTEXT_READY; }

// What the two listing callbacks gather; lives on the stack of read_server_sources, which runs
// the main loop itself, so every callback runs inside it.
struct Query {
    QList<ServerSource> sources;
    QList<uint32_t> monitored_sink; // beside sources: the sink a monitor belongs to
    QHash<uint32_t, double> sink_rates;
    int lists_pending = 0;
    bool failed = false;
};

// True once a listing has ended (eol < 0: with an error); its callback then has no entry.
bool list_ended(Query* q, int eol)
{
    if (eol < 0)
        q->failed = true;
    if (eol == 0)
        return false;
    --q->lists_pending;
    return true;
}

void on_sink(pa_context* /*ctx*/, const pa_sink_info* info, int eol, void* user_data)
{
    auto* q = static_cast<Query*>(user_data);
    if (list_ended(q, eol))
        return;
    if (info)
        q->sink_rates.insert(info->index, info->sample_spec.rate);
}

void on_source(pa_context* /*ctx*/, const pa_source_info* info, int eol, void* user_data)
{
    auto* q = static_cast<Query*>(user_data);
    if (list_ended(q, eol))
        return;
    if (!info || !info->name)
        return;
    // The source is opened again by its name: one that is not valid UTF-8 would come back with
    // replaced characters, open nothing or another source, and be silently missing from the
    // recording. It is not offered at all.
    const QByteArray raw(info->name);
    if (QString::fromUtf8(raw).toUtf8() != raw)
        return;
    ServerSource src;
    src.name = QString::fromUtf8(raw);
    src.description = info->description ? QString::fromUtf8(info->description) : src.name;
    if (src.description.isEmpty())
        src.description = src.name;
    src.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
    src.channels = info->sample_spec.channels;
    src.rate = info->sample_spec.rate;
    q->sources.append(src);
    q->monitored_sink.append(info->monitor_of_sink);
}

// Starts one listing; false when the server refused to start it.
bool start_list(pa_operation* op, Query* q)
{
    if (!op)
        return false;
    ++q->lists_pending;
    pa_operation_unref(op); // the callbacks still come; the count tracks them
    return true;
}

} // namespace

std::optional<QList<ServerSource>> read_server_sources(int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);

    pa_mainloop* loop = pa_mainloop_new();
    if (!loop)
        return std::nullopt;
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "Vantorel");
    if (!ctx) {
        pa_mainloop_free(loop);
        return std::nullopt;
    }

    Query q;
    bool done = false;
    // Never spawns a server: none running means none to record from.
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0
        && run_until(loop, ctx, deadline, &is_ready)
        && start_list(pa_context_get_sink_info_list(ctx, &on_sink, &q), &q)
        && start_list(pa_context_get_source_info_list(ctx, &on_source, &q), &q)) {
        done = run_until(loop, ctx, deadline, [&q](pa_context_state_t) {
            return q.failed || q.lists_pending == 0;
        }) && !q.failed;
    }
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
    pa_mainloop_free(loop);

    if (!done)
        return std::nullopt;
    for (int i = 0; i < q.sources.size(); ++i) {
        const uint32_t sink = q.monitored_sink.at(i);
        if (q.sources[i].isMonitor && q.sink_rates.contains(sink))
            q.sources[i].rate = q.sink_rates.value(sink);
    }
    return q.sources;
}

namespace {

class PulseStreamLister final : public ServerStreamLister {
public:
    explicit PulseStreamLister(int timeout_ms)
        : m_timeout_ms(timeout_ms)
        , m_pid(QByteArray::number(static_cast<qint64>(::getpid())))
    {
    }
    ~PulseStreamLister() override
    {
        if (m_ctx) {
            pa_context_disconnect(m_ctx);
            pa_context_unref(m_ctx);
        }
        if (m_loop)
            pa_mainloop_free(m_loop);
    }
    PulseStreamLister(const PulseStreamLister&) = delete;
    PulseStreamLister& operator=(const PulseStreamLister&) = delete;

    std::optional<std::vector<ServerStream>> list() override
    {
        if (m_dead)
            return std::nullopt;
        const auto deadline = Clock::now() + std::chrono::milliseconds(m_timeout_ms);
        Listing listing { &m_pid, {}, false, false };
        m_dead = !_connected(deadline);
        if (!m_dead) {
            pa_operation* op = pa_context_get_source_output_info_list(m_ctx, &on_output, &listing);
            m_dead = !op;
            if (op) {
                pa_operation_unref(op);
                m_dead = !run_until(m_loop, m_ctx, deadline, [&listing](pa_context_state_t) {
                    return listing.ended;
                }) || listing.failed;
            }
        }
        if (m_dead)
            return std::nullopt;
        return listing.streams;
    }

private:
    // What one listing gathers. A listing that ran out of time leaves its operation behind; the
    // lister is then dead and never runs the loop again, so no callback finds it gone.
    struct Listing {
        const QByteArray* pid;
        std::vector<ServerStream> streams;
        bool ended;
        bool failed;
    };

    static void on_output(
        pa_context* /*ctx*/, const pa_source_output_info* info, int eol, void* user_data)
    {
        auto* listing = static_cast<Listing*>(user_data);
        if (eol != 0) {
            listing->ended = true;
            listing->failed = eol < 0;
            return;
        }
        if (!info)
            return;
        const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        // The meters' streams of the server's peaks are never a recording's.
        if (pid && *listing->pid == pid
            && !pa_proplist_contains(info->proplist, ServerPeakStreams::METER_PROPERTY))
            listing->streams.push_back({ info->index, info->source });
    }

    bool _connected(Clock::time_point deadline)
    {
        if (!m_loop) {
            m_loop = pa_mainloop_new();
            if (!m_loop)
                return false;
            m_ctx = pa_context_new(pa_mainloop_get_api(m_loop), "Vantorel stream follower");
            // Never spawns a server: none running means no stream of ours on one.
            if (!m_ctx || pa_context_connect(m_ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
                return false;
        }
        return run_until(m_loop, m_ctx, deadline, &is_ready);
    }

    const int m_timeout_ms;
    const QByteArray m_pid; // as libpulse writes it into every stream of this process
    pa_mainloop* m_loop = nullptr;
    pa_context* m_ctx = nullptr;
    bool m_dead = false;
};

} // namespace

std::unique_ptr<ServerStreamLister> make_server_stream_lister(int timeout_ms)
{
    return std::make_unique<PulseStreamLister>(timeout_ms);
}
