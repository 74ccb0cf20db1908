/*
 * Follows a PulseAudio-compatible server's sources from a thread of its own and signals when one
 * appears or goes. start() connects a context and launches the loop's thread; once the connection
 * is ready, on_state subscribes to source events and asks for the current list. on_source fills
 * the index-to-name table from that list and from later lookups, and on_event uses it to name a
 * source that has gone. The signals are emitted on the loop's thread, not the one that called
 * start(). Built without server support, start() just returns false.
 */
#include "engine/pulse_watch.h"

#include "core/clock.h"

#include <QHash>

#if defined(VANTOREL_HAVE_SERVER_SOURCES)
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#endif

#if defined(VANTOREL_HAVE_SERVER_SOURCES)

struct ServerSourceWatch::Impl {
    ServerSourceWatch* owner = nullptr;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    // The server names its sources by index in its events; the names, as last listed. Touched
    // on the main loop's thread only.
    QHash<uint32_t, QString> names;

    static void on_source(pa_context*, const pa_source_info* info, int eol, void* user_data)
    {
        auto* self = static_cast<Impl*>(user_data);
        // A nonzero eol marks the end of a listing or an error, and such a call carries no source.
        if (eol != 0 || !info || !info->name)
            return;
        self->names.insert(info->index, QString::fromUtf8(info->name));
    }

    static void on_event(
        pa_context* ctx, pa_subscription_event_type_t type, uint32_t index, void* user_data)
    {
        auto* self = static_cast<Impl*>(user_data);
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE)
            return;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            // Taken before the lookup and the signals, so that their time does not add to the
            // removal's.
            const qint64 at = steady_clock_ns();
            // Forgets the index as it reads the name; an index never listed gives an empty name,
            // and then only sources_changed goes out.
            const QString name = self->names.take(index);
            if (!name.isEmpty())
                emit self->owner->source_removed(name, at);
            emit self->owner->sources_changed();
        } else if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
            // The event carries only an index. The name arrives later through on_source, so
            // sources_changed is emitted before the table holds it; dropping the operation's
            // reference does not cancel the request.
            if (pa_operation* op
                = pa_context_get_source_info_by_index(ctx, index, &on_source, self))
                pa_operation_unref(op);
            emit self->owner->sources_changed();
        }
    }

    static void on_state(pa_context* ctx, void* user_data)
    {
        auto* self = static_cast<Impl*>(user_data);
        if (pa_context_get_state(ctx) != PA_CONTEXT_READY)
            return;
        // Subscribing is requested before the list, so a source that appears between the two is
        // not missed.
        pa_context_set_subscribe_callback(ctx, &on_event, self);
        if (pa_operation* op
            = pa_context_subscribe(ctx, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr))
            pa_operation_unref(op);
        if (pa_operation* op = pa_context_get_source_info_list(ctx, &on_source, self))
            pa_operation_unref(op);
    }
};

ServerSourceWatch::ServerSourceWatch(QObject* parent)
    : QObject(parent)
    , m_impl(std::make_unique<Impl>())
{
    m_impl->owner = this;
}

ServerSourceWatch::~ServerSourceWatch()
{
    if (!m_impl->loop)
        return;
    // Stopping the loop's thread waits for a callback that runs; none runs after.
    pa_threaded_mainloop_stop(m_impl->loop);
    // The context runs on the loop's API, so it is let go before the loop is freed.
    if (m_impl->context) {
        pa_context_disconnect(m_impl->context);
        pa_context_unref(m_impl->context);
    }
    pa_threaded_mainloop_free(m_impl->loop);
}

bool ServerSourceWatch::start()
{
    if (m_impl->loop)
        return true;
    m_impl->loop = pa_threaded_mainloop_new();
    if (!m_impl->loop)
        return false;
    m_impl->context
        = pa_context_new(pa_threaded_mainloop_get_api(m_impl->loop), "Vantorel device watch");
    if (!m_impl->context)
        return false;
    pa_context_set_state_callback(m_impl->context, &Impl::on_state, m_impl.get());
    // Never starts a server: one that is not running has no sources to follow.
    if (pa_context_connect(m_impl->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return false;
    // The thread starts last, so the setup above needs no loop lock. True means the thread runs,
    // not that the server has answered.
    return pa_threaded_mainloop_start(m_impl->loop) == 0;
}

#else

struct ServerSourceWatch::Impl { };

ServerSourceWatch::ServerSourceWatch(QObject* parent)
    : QObject(parent)
    , m_impl(std::make_unique<Impl>())
{
}

ServerSourceWatch::~ServerSourceWatch() = default;

bool ServerSourceWatch::start() { return false; }

#endif
