#include "engine/pulse_sources.h"

#include <QHash>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

#include <chrono>

namespace {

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
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);

    pa_mainloop* loop = pa_mainloop_new();
    if (!loop)
        return std::nullopt;
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "Vantorel");
    if (!ctx) {
        pa_mainloop_free(loop);
        return std::nullopt;
    }

    Query q;
    bool listing = false;
    bool done = false;
    // Never spawns a server: none running means none to record from.
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        while (!done) {
            const pa_context_state_t state = pa_context_get_state(ctx);
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED || q.failed)
                break;
            if (state == PA_CONTEXT_READY && !listing) {
                listing = true;
                if (!start_list(pa_context_get_sink_info_list(ctx, &on_sink, &q), &q)
                    || !start_list(pa_context_get_source_info_list(ctx, &on_source, &q), &q))
                    break;
            }
            if (listing && q.lists_pending == 0) {
                done = true;
                break;
            }
            const auto left
                = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now())
                      .count();
            if (left <= 0)
                break;
            // The poll waits at most until the deadline, however silent the server is.
            if (pa_mainloop_prepare(loop, static_cast<int>(left)) < 0 || pa_mainloop_poll(loop) < 0
                || pa_mainloop_dispatch(loop) < 0)
                break;
        }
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
