/*
 * Wraps one libpulse threaded mainloop and at most one context so that callers can make blocking,
 * synchronous requests to the sound server. Each public request first runs ensureConnected, which
 * reconnects whenever the context is not READY. It then sends the operation under the loop lock
 * and waits in waitUntil until the reply callback signals, the time-out timer fires or the context
 * fails. Callbacks write into Result structs on the caller's stack, and operations still pending
 * are cancelled before that stack is left. Subscription events, and the loss of a connection that
 * had been established, reach the listeners on the mainloop's thread.
 */
#include "platform/desktop/pulse/PulseConnection.h"

#include <pulse/context.h>
#include <pulse/ext-stream-restore.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <QSet>

#include <algorithm>
#include <string>
#include <vector>

namespace tavi::desktop {

namespace {

// Holds the mainloop's lock for a scope; every libpulse call other than the mainloop's
// own start and stop happens under it.
class LoopLock {
public:
    // Blocks until the lock is free. Callers check that the loop is non-null first, because the
    // constructor leaves it null when the mainloop could not be started.
    explicit LoopLock(pa_threaded_mainloop *loop) : m_loop(loop) { pa_threaded_mainloop_lock(m_loop); }
    ~LoopLock() { pa_threaded_mainloop_unlock(m_loop); }
    Q_DISABLE_COPY_MOVE(LoopLock)

private:
    pa_threaded_mainloop *m_loop;
};

// Returns a null QString both when there is no property list and when the key is absent, so
// callers cannot tell these two cases apart.
QString property(const pa_proplist *props, const char *key)
{
    const char *value = props ? pa_proplist_gets(props, key) : nullptr;
    return value ? QString::fromUtf8(value) : QString();
}

// The restore id is the key under which the stream-restore module keeps this stream's settings.
// unmuteRememberedStreams later matches it against that module's entry names.
PulseConnection::SinkInput toSinkInput(const pa_sink_input_info &info)
{
    PulseConnection::SinkInput input;
    input.index = info.index;
    input.muted = info.mute != 0;
    input.hasClient = info.client != PA_INVALID_INDEX;
    input.processId = property(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
    input.processHost = property(info.proplist, PA_PROP_APPLICATION_PROCESS_HOST);
    input.applicationName = property(info.proplist, PA_PROP_APPLICATION_NAME);
    input.restoreId = property(info.proplist, "module-stream-restore.id");
    return input;
}

} // namespace

// Every member is read and written with the loop lock held, either by the public methods or by
// callbacks that libpulse runs on its own thread.
struct PulseConnection::Impl {
    QString clientName;
    std::chrono::milliseconds timeout;
    pa_threaded_mainloop *loop = nullptr;
    pa_context *context = nullptr;
    // Both listeners are called from the mainloop thread while the lock is held. The subscription
    // mask is computed from them only in connectLocked.
    SinkInputListener listener;
    ChangeListener sourceListener;
    // The current context reached READY: only the loss of a working connection is news
    // (a server that is not there fails every attempt, and that is no change).
    bool established = false;

    // Waits (lock held) until `done` holds, the context fails or the time-out passes.
    template<typename Done>
    bool waitUntil(Done done)
    {
        // Lives on this stack frame. The timer is freed before returning, so the callback can
        // never write to it after the frame is gone.
        struct Expiry {
            pa_threaded_mainloop *loop;
            bool expired = false;
        } expiry{loop};
        // For example, a 500 ms time-out becomes 500000 µs added to the realtime clock's current
        // value.
        const auto usec = pa_usec_t(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
        pa_time_event *timer = pa_context_rttime_new(
            context, pa_rtclock_now() + usec,
            [](pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata) {
                auto *e = static_cast<Expiry *>(userdata);
                e->expired = true;
                pa_threaded_mainloop_signal(e->loop, 0);
            },
            &expiry);
        // The wait releases the lock while it blocks and wakes on any signal: a state change, an
        // operation reply or the timer. The condition is re-checked after each wake-up, and a
        // failed or terminated context ends the wait at once.
        while (!done() && !expiry.expired) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
                break;
            }
            pa_threaded_mainloop_wait(loop);
        }
        if (timer) {
            pa_threaded_mainloop_get_api(loop)->time_free(timer);
        }
        // Checked once more after the loop, so a condition that became true just as the timer
        // fired still counts as success.
        return done();
    }

    // Runs one operation to its end (lock held). False when it could not be sent, the
    // server did not answer in time or the connection broke.
    bool finish(pa_operation *op)
    {
        if (!op) {
            return false;
        }
        // A null operation means the request could not be sent, and it is reported as a failure
        // without waiting.
        return finishAll({op}) == 1;
    }

    // Runs operations sent together to their end with one wait (lock held), and
    // returns how many of them completed; each is freed. After a time-out the
    // connection is dropped, so that the next call starts on a fresh one rather than
    // queue behind answers that may never come.
    int finishAll(const std::vector<pa_operation *> &ops)
    {
        // Null entries count as finished, so an operation that could not be sent does not keep the
        // wait running until the time-out.
        const auto allDone = [&ops] {
            return std::all_of(ops.cbegin(), ops.cend(), [](pa_operation *op) {
                return !op || pa_operation_get_state(op) != PA_OPERATION_RUNNING;
            });
        };
        waitUntil(allDone);
        int completed = 0;
        bool stalled = false;
        for (pa_operation *op : ops) {
            if (!op) {
                continue;
            }
            // An operation that is neither RUNNING nor DONE was cancelled by the library, for
            // example because the context failed, and it is not counted as completed.
            if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
                // Cancelling guarantees the callback, whose userdata lives on the
                // caller's stack, is never called afterwards.
                pa_operation_cancel(op);
                stalled = true;
            } else if (pa_operation_get_state(op) == PA_OPERATION_DONE) {
                ++completed;
            }
            pa_operation_unref(op);
        }
        // A context that has already failed is not dropped here, because ready() is false and the
        // next ensureConnected replaces it anyway.
        if (stalled && ready()) {
            dropContext();
        }
        return completed;
    }

    bool ready() const { return context && pa_context_get_state(context) == PA_CONTEXT_READY; }

    // The callbacks are detached before disconnecting, so a disconnect made on purpose never
    // reaches onStateChange and is not reported as a lost connection.
    void dropContext()
    {
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
    }

    // Every state change wakes the waiter in waitUntil. The source listener is told only on a
    // transition from READY to FAILED or TERMINATED.
    static void onStateChange(pa_context *context, void *userdata)
    {
        auto *self = static_cast<Impl *>(userdata);
        pa_threaded_mainloop_signal(self->loop, 0);
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) {
            self->established = true;
        } else if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && self->established) {
            self->established = false;
            if (self->sourceListener) {
                self->sourceListener();
            }
        }
    }

    // Source and server events carry no detail and collapse into a single listener call.
    // Sink-input events are mapped one to one onto SinkInputEvent, and any other event type is
    // ignored.
    static void onSubscription(pa_context *, pa_subscription_event_type_t type, uint32_t index, void *userdata)
    {
        auto *self = static_cast<Impl *>(userdata);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE || facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            if (self->sourceListener) {
                self->sourceListener();
            }
            return;
        }
        if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT || !self->listener) {
            return;
        }
        switch (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
        case PA_SUBSCRIPTION_EVENT_NEW: self->listener(SinkInputEvent::added, index); break;
        case PA_SUBSCRIPTION_EVENT_CHANGE: self->listener(SinkInputEvent::changed, index); break;
        case PA_SUBSCRIPTION_EVENT_REMOVE: self->listener(SinkInputEvent::removed, index); break;
        default: break;
        }
    }

    struct SuccessResult {
        pa_threaded_mainloop *loop = nullptr;
        bool success = false;
    };
    // Stores the server's verdict and wakes the waiter; finish only reports that the reply came,
    // while success says whether the server accepted it.
    static void onSuccess(pa_context *, int success, void *userdata)
    {
        auto *r = static_cast<SuccessResult *>(userdata);
        r->success = success != 0;
        pa_threaded_mainloop_signal(r->loop, 0);
    }

    // Always starts from a fresh context. With a null server name and NOAUTOSPAWN it connects to
    // the default server and never starts a new one, so an absent server simply fails. This can
    // block for up to one time-out while connecting and for another while subscribing.
    bool connectLocked()
    {
        dropContext();
        established = false;
        pa_proplist *props = pa_proplist_new();
        // The temporary UTF-8 buffer lives until the end of the full expression, which is long
        // enough for libpulse to copy the string.
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, clientName.toUtf8().constData());
        context =
            pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), clientName.toUtf8().constData(), props);
        pa_proplist_free(props);
        if (!context) {
            return false;
        }
        pa_context_set_state_callback(context, &Impl::onStateChange, this);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            dropContext();
            return false;
        }
        const bool connected =
            waitUntil([this] {
                const pa_context_state_t state = pa_context_get_state(context);
                return state == PA_CONTEXT_READY || state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
            }) &&
            ready();
        if (!connected) {
            dropContext();
            return false;
        }
        // Only the events that some listener is set for are subscribed. For example, with only a
        // sink-input listener the mask is SINK_INPUT alone. A listener set after this point has no
        // subscription until the next reconnect.
        int mask = PA_SUBSCRIPTION_MASK_NULL;
        if (listener) {
            mask |= PA_SUBSCRIPTION_MASK_SINK_INPUT;
        }
        if (sourceListener) {
            mask |= PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER;
        }
        if (mask != PA_SUBSCRIPTION_MASK_NULL) {
            pa_context_set_subscribe_callback(context, &Impl::onSubscription, this);
            SuccessResult result{loop};
            // A connection on which the subscription failed is dropped, so events are never missed
            // silently on a context that still looks ready.
            if (!finish(pa_context_subscribe(context, pa_subscription_mask_t(mask), &Impl::onSuccess, &result)) ||
                !result.success) {
                dropContext();
                return false;
            }
        }
        return true;
    }
};

// No connection is made here; the first request connects. If the loop cannot be started it stays
// null, and every method then reports failure.
PulseConnection::PulseConnection(QString clientName, std::chrono::milliseconds timeout) : d(std::make_unique<Impl>())
{
    d->clientName = std::move(clientName);
    d->timeout = timeout;
    d->loop = pa_threaded_mainloop_new();
    if (d->loop && pa_threaded_mainloop_start(d->loop) < 0) {
        pa_threaded_mainloop_free(d->loop);
        d->loop = nullptr;
    }
}

// The context is dropped under the lock, but the mainloop is stopped only after the lock is
// released, because stopping joins the loop's thread.
PulseConnection::~PulseConnection()
{
    if (!d->loop) {
        return;
    }
    {
        LoopLock lock(d->loop);
        d->dropContext();
    }
    pa_threaded_mainloop_stop(d->loop);
    pa_threaded_mainloop_free(d->loop);
}

// When the server is unavailable, each request pays the connection time-out again, since no
// failure is cached between calls.
bool PulseConnection::ensureConnected()
{
    if (!d->loop) {
        return false;
    }
    LoopLock lock(d->loop);
    return d->ready() || d->connectLocked();
}

bool PulseConnection::isConnected() const
{
    if (!d->loop) {
        return false;
    }
    LoopLock lock(d->loop);
    return d->ready();
}

// Gives nullopt both when the request fails and when the server answers without information.
std::optional<PulseConnection::ServerInfo> PulseConnection::serverInfo()
{
    if (!ensureConnected()) {
        return std::nullopt;
    }
    struct Result {
        pa_threaded_mainloop *loop;
        std::optional<ServerInfo> info;
    } result{d->loop};
    LoopLock lock(d->loop);
    const bool done = d->finish(pa_context_get_server_info(
        d->context,
        [](pa_context *, const pa_server_info *info, void *userdata) {
            auto *r = static_cast<Result *>(userdata);
            if (info) {
                r->info = ServerInfo{
                    info->default_source_name ? QString::fromUtf8(info->default_source_name) : QString(), info->cookie};
            }
            pa_threaded_mainloop_signal(r->loop, 0);
        },
        &result));
    return done ? result.info : std::nullopt;
}

// List callbacks run once per source and then once more with eol set. Only that final call wakes
// the waiter, and an eol below zero marks the whole list as failed instead of returning it partly
// filled.
std::optional<QList<PulseConnection::Source>> PulseConnection::sources()
{
    if (!ensureConnected()) {
        return std::nullopt;
    }
    struct Result {
        pa_threaded_mainloop *loop;
        QList<Source> sources;
        bool failed = false;
    } result{d->loop};
    LoopLock lock(d->loop);
    const bool done = d->finish(pa_context_get_source_info_list(
        d->context,
        [](pa_context *, const pa_source_info *info, int eol, void *userdata) {
            auto *r = static_cast<Result *>(userdata);
            if (eol < 0) {
                r->failed = true;
            } else if (info) {
                r->sources.append(Source{QString::fromUtf8(info->name),
                                         QString::fromUtf8(info->description ? info->description : ""),
                                         info->monitor_of_sink != PA_INVALID_INDEX, info->mute != 0});
            }
            if (eol != 0) {
                pa_threaded_mainloop_signal(r->loop, 0);
            }
        },
        &result));
    if (!done || result.failed) {
        return std::nullopt;
    }
    return result.sources;
}

// Monitor sources, which capture a sink's output, are removed. A failed listing passes through as
// nullopt.
std::optional<QList<PulseConnection::Source>> PulseConnection::microphones()
{
    std::optional<QList<Source>> listed = sources();
    if (listed) {
        listed->removeIf([](const Source &source) { return source.isMonitor; });
    }
    return listed;
}

std::optional<QList<PulseConnection::SinkInput>> PulseConnection::sinkInputs()
{
    if (!ensureConnected()) {
        return std::nullopt;
    }
    struct Result {
        pa_threaded_mainloop *loop;
        QList<SinkInput> inputs;
        bool failed = false;
    } result{d->loop};
    LoopLock lock(d->loop);
    const bool done = d->finish(pa_context_get_sink_input_info_list(
        d->context,
        [](pa_context *, const pa_sink_input_info *info, int eol, void *userdata) {
            auto *r = static_cast<Result *>(userdata);
            if (eol < 0) {
                r->failed = true;
            } else if (info) {
                r->inputs.append(toSinkInput(*info));
            }
            if (eol != 0) {
                pa_threaded_mainloop_signal(r->loop, 0);
            }
        },
        &result));
    if (!done || result.failed) {
        return std::nullopt;
    }
    return result.inputs;
}

// The result of finish is ignored: nullopt means the stream is gone or the request failed, and
// callers cannot tell which.
std::optional<PulseConnection::SinkInput> PulseConnection::sinkInput(quint32 index)
{
    if (!ensureConnected()) {
        return std::nullopt;
    }
    struct Result {
        pa_threaded_mainloop *loop;
        std::optional<SinkInput> input;
    } result{d->loop};
    LoopLock lock(d->loop);
    // A stream that no longer exists ends the operation with an error (eol < 0).
    d->finish(pa_context_get_sink_input_info(
        d->context, index,
        [](pa_context *, const pa_sink_input_info *info, int eol, void *userdata) {
            auto *r = static_cast<Result *>(userdata);
            if (eol == 0 && info) {
                r->input = toSinkInput(*info);
            }
            if (eol != 0) {
                pa_threaded_mainloop_signal(r->loop, 0);
            }
        },
        &result));
    return result.input;
}

// True only when the reply arrived in time and the server accepted the change.
bool PulseConnection::setSinkInputMute(quint32 index, bool mute)
{
    if (!ensureConnected()) {
        return false;
    }
    Impl::SuccessResult result{d->loop};
    LoopLock lock(d->loop);
    return d->finish(pa_context_set_sink_input_mute(d->context, index, mute ? 1 : 0, &Impl::onSuccess, &result)) &&
           result.success;
}

// Starts by treating every index as failed and removes each one the server confirms. For example,
// indexes {3, 7} where stream 7 has vanished return {7}. An empty list, or no connection, returns
// the whole input without sending anything.
QSet<quint32> PulseConnection::setSinkInputsMute(const QList<quint32> &indexes, bool mute)
{
    QSet<quint32> failed(indexes.cbegin(), indexes.cend());
    if (indexes.isEmpty() || !ensureConnected()) {
        return failed;
    }
    // Sized once and never resized, so the element addresses passed as userdata stay valid until
    // finishAll has cancelled or finished each operation.
    std::vector<Impl::SuccessResult> results(std::size_t(indexes.size()), Impl::SuccessResult{d->loop});
    std::vector<pa_operation *> ops;
    ops.reserve(results.size());
    LoopLock lock(d->loop);
    for (qsizetype i = 0; i < indexes.size(); ++i) {
        ops.push_back(pa_context_set_sink_input_mute(d->context, indexes[i], mute ? 1 : 0, &Impl::onSuccess,
                                                     &results[std::size_t(i)]));
    }
    // All mutes are sent before a single shared wait, so n streams cost one round of waiting
    // rather than n.
    d->finishAll(ops);
    for (qsizetype i = 0; i < indexes.size(); ++i) {
        if (results[std::size_t(i)].success) {
            failed.remove(indexes[i]);
        }
    }
    return failed;
}

// Clears the mute flag in the stream-restore module's saved entries named by restoreIds. This
// keeps the server from muting those streams again when they reappear. The entries are read first,
// and only the muted, wanted ones are written back with their channel map, volume and device kept.
// An empty list succeeds without connecting.
bool PulseConnection::unmuteRememberedStreams(const QStringList &restoreIds)
{
    if (restoreIds.isEmpty()) {
        return true;
    }
    if (!ensureConnected()) {
        return false;
    }
    struct Entry {
        std::string name;
        pa_channel_map channelMap;
        pa_cvolume volume;
        std::string device;
        bool hasDevice = false;
    };
    struct Result {
        pa_threaded_mainloop *loop;
        QSet<QString> wanted;
        std::vector<Entry> entries;
        bool failed = false;
    } result{d->loop, QSet<QString>(restoreIds.cbegin(), restoreIds.cend()), {}};
    LoopLock lock(d->loop);
    const bool read = d->finish(pa_ext_stream_restore_read(
        d->context,
        [](pa_context *, const pa_ext_stream_restore_info *info, int eol, void *userdata) {
            auto *r = static_cast<Result *>(userdata);
            if (eol < 0) {
                r->failed = true;
            } else if (info && info->name && info->mute && r->wanted.contains(QString::fromUtf8(info->name))) {
                r->entries.push_back(Entry{info->name, info->channel_map, info->volume,
                                           info->device ? info->device : "", info->device != nullptr});
            }
            if (eol != 0) {
                pa_threaded_mainloop_signal(r->loop, 0);
            }
        },
        &result));
    if (!read) {
        return false;
    }
    if (result.failed) {
        // A server without the stream-restore module remembers nothing to repair.
        return true;
    }
    if (result.entries.empty()) {
        return true;
    }
    std::vector<pa_ext_stream_restore_info> infos;
    infos.reserve(result.entries.size());
    // The c_str pointers refer into result.entries, which is not changed again before the write
    // operation has finished.
    for (const Entry &e : result.entries) {
        // The final zero is the mute flag, so each rewritten entry differs from the stored one
        // only by being unmuted.
        infos.push_back(pa_ext_stream_restore_info{e.name.c_str(), e.channelMap, e.volume,
                                                   e.hasDevice ? e.device.c_str() : nullptr, 0});
    }
    Impl::SuccessResult written{d->loop};
    return d->finish(pa_ext_stream_restore_write(d->context, PA_UPDATE_REPLACE, infos.data(), unsigned(infos.size()), 0,
                                                 &Impl::onSuccess, &written)) &&
           written.success;
}

// Replaced under the lock so that a callback running on the mainloop thread never sees a listener
// that is only half assigned.
void PulseConnection::setSinkInputListener(SinkInputListener listener)
{
    if (!d->loop) {
        return;
    }
    LoopLock lock(d->loop);
    d->listener = std::move(listener);
}

void PulseConnection::setSourceChangeListener(ChangeListener listener)
{
    if (!d->loop) {
        return;
    }
    LoopLock lock(d->loop);
    d->sourceListener = std::move(listener);
}

} // namespace tavi::desktop
