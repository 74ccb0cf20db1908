#include "engine/pulse_watch.h"

#include "core/clock.h"

#include <QByteArray>
#include <QHash>
#include <QSet>

#if defined(VANTOREL_HAVE_SERVER_SOURCES)
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <unistd.h>
#endif

#if defined(VANTOREL_HAVE_SERVER_SOURCES)

// Everything here runs on the main loop's thread, in the callbacks; the owner's thread only
// starts and stops the loop.
struct ServerSourceWatch::Impl {
    ServerSourceWatch* owner = nullptr;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    // The server names its sources by index in its events; the names, as last listed.
    QHash<uint32_t, QString> names;
    // This process's capture streams, by index, with the source each was last seen on.
    QHash<uint32_t, uint32_t> own_streams;
    // Streams of other processes: their changes need no question.
    QSet<uint32_t> other_streams;
    // When the news of a stream came whose question is still out: a move is dated by its event,
    // not by the answer that names the new source.
    QHash<uint32_t, qint64> stream_news_at;
    // This process's id as libpulse writes it into every stream of this process.
    QByteArray pid = QByteArray::number(static_cast<qint64>(::getpid()));

    static void on_source(pa_context*, const pa_source_info* info, int eol, void* user_data)
    {
        auto* self = static_cast<Impl*>(user_data);
        // A nonzero eol marks the end of a listing or an error, and such a call carries no source.
        if (eol != 0 || !info || !info->name)
            return;
        self->names.insert(info->index, QString::fromUtf8(info->name));
    }

    static void on_stream(pa_context*, const pa_source_output_info* info, int eol, void* user_data)
    {
        auto* self = static_cast<Impl*>(user_data);
        if (eol != 0 || !info)
            return;
        const qint64 at = self->stream_news_at.contains(info->index)
            ? self->stream_news_at.take(info->index)
            : steady_clock_ns();
        const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        if (!pid || self->pid != pid) {
            self->other_streams.insert(info->index);
            return;
        }
        const auto known = self->own_streams.constFind(info->index);
        if (known != self->own_streams.constEnd() && *known == info->source)
            return;
        self->own_streams.insert(info->index, info->source);
        emit self->owner->stream_on_source(info->index, info->source, at);
    }

    void on_source_event(pa_context* ctx, unsigned kind, uint32_t index)
    {
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            const qint64 at = steady_clock_ns();
            const QString name = names.take(index);
            if (!name.isEmpty())
                emit owner->source_removed(name, index, at);
            emit owner->sources_changed();
        } else if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
            if (pa_operation* op
                = pa_context_get_source_info_by_index(ctx, index, &on_source, this))
                pa_operation_unref(op);
            emit owner->sources_changed();
        }
    }

    void on_stream_event(pa_context* ctx, unsigned kind, uint32_t index)
    {
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            const qint64 at = steady_clock_ns();
            stream_news_at.remove(index);
            other_streams.remove(index);
            if (own_streams.remove(index) > 0)
                emit owner->stream_removed(index, at);
            return;
        }
        if (other_streams.contains(index))
            return;
        // Asked once per burst of changes; the first event of it dates the answer.
        if (stream_news_at.contains(index))
            return;
        stream_news_at.insert(index, steady_clock_ns());
        if (pa_operation* op = pa_context_get_source_output_info(ctx, index, &on_stream, this))
            pa_operation_unref(op);
        else
            stream_news_at.remove(index);
    }

    static void on_event(
        pa_context* ctx, pa_subscription_event_type_t type, uint32_t index, void* user_data)
    {
        auto* self = static_cast<Impl*>(user_data);
        const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE)
            self->on_source_event(ctx, kind, index);
        else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT)
            self->on_stream_event(ctx, kind, index);
    }

    static void on_state(pa_context* ctx, void* user_data)
    {
        auto* self = static_cast<Impl*>(user_data);
        if (pa_context_get_state(ctx) != PA_CONTEXT_READY)
            return;
        pa_context_set_subscribe_callback(ctx, &on_event, self);
        if (pa_operation* op = pa_context_subscribe(ctx,
                static_cast<pa_subscription_mask_t>(
                    PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
                nullptr, nullptr))
            pa_operation_unref(op);
        if (pa_operation* op = pa_context_get_source_info_list(ctx, &on_source, self))
            pa_operation_unref(op);
        if (pa_operation* op = pa_context_get_source_output_info_list(ctx, &on_stream, self))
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
