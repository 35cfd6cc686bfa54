// The schema header brings GLib's, which use `signals` as an identifier: it comes before any Qt header.
#include "platform/core/KeychainSchema.h"

#include "platform/core/Keychain.h"

#include "platform/core/AppConfig.h"
#include "platform/core/CoreLog.h"
#include "platform/core/EventLog.h"

#include <QCoroFuture>
#include <QPromise>
#include <QStringDecoder>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tavi {

namespace {

std::atomic<std::chrono::milliseconds::rep> g_timeoutMs{10000};

// Saves and deletes submitted and not yet ended, for the flush at quit.
std::mutex g_writesMutex;
std::condition_variable g_writesEnded;
int g_pendingWrites = 0;

void writeSubmitted()
{
    std::lock_guard lock(g_writesMutex);
    ++g_pendingWrites;
}

void writeEnded()
{
    {
        std::lock_guard lock(g_writesMutex);
        --g_pendingWrites;
    }
    g_writesEnded.notify_all();
}

struct GErrorText {
    GError *error = nullptr;
    GErrorText() = default;
    GErrorText(const GErrorText &) = delete;
    GErrorText &operator=(const GErrorText &) = delete;
    ~GErrorText() { g_clear_error(&error); }
    QString text() const { return error ? QString::fromUtf8(error->message) : QString(); }
    bool cancelled() const { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }
    bool locked() const { return g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED); }
};

void logResult(QStringView op, const QString &key, QStringView result, const QString &error = {})
{
    const bool routine = result == u"found" || result == u"missing" || result == u"stored" || result == u"deleted";
    if (routine)
        log::debugEvent(lcCore(), op, {{QStringLiteral("key"), key}, {QStringLiteral("result"), result}});
    else if (error.isEmpty())
        log::event(lcCore(), op, {{QStringLiteral("key"), key}, {QStringLiteral("result"), result}});
    else
        log::event(
            lcCore(), op,
            {{QStringLiteral("key"), key}, {QStringLiteral("result"), result}, {QStringLiteral("error"), error}});
}

enum class Operation { read, save, remove };

bool isWrite(Operation op)
{
    return op != Operation::read;
}

QStringView eventName(Operation op)
{
    switch (op) {
    case Operation::read: return u"keychain_read";
    case Operation::save: return u"keychain_save";
    case Operation::remove: return u"keychain_delete";
    }
    return u"keychain";
}

// One call, from its submission until its promise is fulfilled. Owned by the keyring
// thread once submitted.
struct Call {
    Operation op;
    QString key;
    QByteArray service;
    QByteArray account;
    QByteArray secret;
    QByteArray label;
    std::chrono::milliseconds timeout;
    QPromise<KeychainItem> promise;
    GCancellable *cancellable = nullptr;
    GSource *deadline = nullptr;
    SecretService *secretService = nullptr; // the connection this attempt uses
    bool timedOut = false;
    bool retried = false;
    bool lockedLeft = false; // a delete found a matching item it cannot remove

    ~Call()
    {
        if (deadline) {
            g_source_destroy(deadline);
            g_source_unref(deadline);
        }
        if (cancellable)
            g_object_unref(cancellable);
        if (secretService)
            g_object_unref(secretService);
    }

    GHashTable *attributes() const
    {
        GHashTable *attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
        g_hash_table_insert(attrs, g_strdup("service"), g_strdup(service.constData()));
        g_hash_table_insert(attrs, g_strdup("account"), g_strdup(account.constData()));
        return attrs;
    }
};

// The thread every libsecret call runs on. It owns a GLib main context, pushed as its
// thread default, and iterates it for good: libsecret's and GDBus's callbacks and the
// connection's own bookkeeping (a keyring that leaves the bus) all arrive there, and
// no other thread touches the members below.
class SecretThread {
public:
    static SecretThread &instance()
    {
        // Never destroyed: the thread serves the process until it exits.
        static SecretThread *thread = new SecretThread;
        return *thread;
    }

    void submit(std::unique_ptr<Call> call)
    {
        g_main_context_invoke_full(
            m_context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                instance().enqueue(std::unique_ptr<Call>(static_cast<Call *>(data)));
                return G_SOURCE_REMOVE;
            },
            call.release(), nullptr);
    }

private:
    SecretThread() : m_context(g_main_context_new()), m_loop(g_main_loop_new(m_context, FALSE))
    {
        std::thread([this] {
            g_main_context_push_thread_default(m_context);
            g_main_loop_run(m_loop);
        }).detach();
    }

    void enqueue(std::unique_ptr<Call> call)
    {
        std::deque<std::unique_ptr<Call>> &queue = m_queues[call->key];
        queue.push_back(std::move(call));
        if (queue.size() == 1)
            start(queue.front().get());
    }

    void start(Call *call)
    {
        call->cancellable = g_cancellable_new();
        call->deadline = g_timeout_source_new(static_cast<guint>(call->timeout.count()));
        g_source_set_callback(
            call->deadline,
            [](gpointer data) -> gboolean {
                auto *c = static_cast<Call *>(data);
                c->timedOut = true;
                g_cancellable_cancel(c->cancellable);
                return G_SOURCE_REMOVE;
            },
            call, nullptr);
        g_source_attach(call->deadline, m_context);
        withService(call);
    }

    // Runs the call on the current connection, opening one first when there is none.
    void withService(Call *call)
    {
        if (m_service) {
            call->secretService = SECRET_SERVICE(g_object_ref(m_service));
            run(call);
            return;
        }
        secret_service_open(
            SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, call->cancellable,
            [](GObject *, GAsyncResult *result, gpointer data) {
                auto *c = static_cast<Call *>(data);
                GErrorText err;
                SecretService *opened = secret_service_open_finish(result, &err.error);
                if (!opened) {
                    instance().finish(c, {KeychainStatus::unavailable, {}}, c->timedOut ? u"timed_out" : u"no_keyring",
                                      err.text());
                    return;
                }
                instance().adopt(opened);
                c->secretService = opened;
                instance().run(c);
            },
            call);
    }

    // Keeps a freshly opened connection for the calls that follow, until the keyring
    // behind it leaves the bus.
    void adopt(SecretService *opened)
    {
        if (m_service)
            return;
        m_service = SECRET_SERVICE(g_object_ref(opened));
        m_ownerWatch =
            g_signal_connect(m_service, "notify::g-name-owner",
                             G_CALLBACK(+[](GObject *, GParamSpec *, gpointer) { instance().dropService(); }), nullptr);
    }

    void dropService()
    {
        if (!m_service)
            return;
        g_signal_handler_disconnect(m_service, m_ownerWatch);
        g_object_unref(m_service);
        m_service = nullptr;
    }

    // A call that failed on a kept connection may have met a keyring that restarted
    // (its session is gone with it): it is tried once more on a new connection.
    bool retryOnNewConnection(Call *call, const GErrorText &err)
    {
        if (call->retried || err.cancelled() || err.locked())
            return false;
        call->retried = true;
        if (m_service == call->secretService)
            dropService();
        g_clear_object(&call->secretService);
        withService(call);
        return true;
    }

    // A call that failed is tried once more on a new connection, or reported.
    void fail(Call *call, const GErrorText &err, QStringView outcome)
    {
        if (retryOnNewConnection(call, err))
            return;
        finish(call, {err.locked() ? KeychainStatus::locked : KeychainStatus::unavailable, {}},
               call->timedOut ? u"timed_out" : outcome, err.text());
    }

    void run(Call *call)
    {
        switch (call->op) {
        case Operation::read: read(call); break;
        case Operation::save: checkUnlockedThenSave(call); break;
        case Operation::remove: remove(call); break;
        }
    }

    // Without the unlock flag: a locked keyring must not raise a prompt that may never
    // be answered.
    void read(Call *call)
    {
        GHashTable *attrs = call->attributes();
        secret_service_search(
            call->secretService, keychainItemSchema(), attrs,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), call->cancellable,
            [](GObject *source, GAsyncResult *result, gpointer data) {
                auto *c = static_cast<Call *>(data);
                GErrorText err;
                GList *items = secret_service_search_finish(SECRET_SERVICE(source), result, &err.error);
                if (err.error) {
                    instance().fail(c, err, u"error");
                    return;
                }
                instance().readFound(c, items);
                g_list_free_full(items, g_object_unref);
            },
            call);
        g_hash_table_unref(attrs);
    }

    void readFound(Call *call, GList *items)
    {
        KeychainItem item{KeychainStatus::missing, {}};
        QStringView outcome = u"missing";
        for (GList *l = items; l; l = l->next) {
            auto *secretItem = static_cast<SecretItem *>(l->data);
            if (secret_item_get_locked(secretItem)) {
                item.status = KeychainStatus::locked;
                outcome = u"locked";
                continue;
            }
            SecretValue *secret = secret_item_get_secret(secretItem);
            if (!secret)
                continue;
            gsize length = 0;
            const gchar *bytes = secret_value_get(secret, &length);
            const QByteArray data(bytes, static_cast<qsizetype>(length));
            secret_value_unref(secret);
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            const QString text = decoder.decode(data);
            if (decoder.hasError()) {
                if (item.status == KeychainStatus::missing)
                    outcome = u"not_utf8";
                continue;
            }
            item = {KeychainStatus::found, text};
            outcome = u"found";
            break;
        }
        finish(call, item, outcome);
    }

    // libsecret unlocks a locked collection before it stores, and the unlock waits on
    // a prompt: a save into a locked keyring fails here instead.
    void checkUnlockedThenSave(Call *call)
    {
        secret_collection_for_alias(
            call->secretService, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, call->cancellable,
            [](GObject *, GAsyncResult *result, gpointer data) {
                auto *c = static_cast<Call *>(data);
                GErrorText err;
                SecretCollection *collection = secret_collection_for_alias_finish(result, &err.error);
                if (err.error) {
                    instance().fail(c, err, u"failed");
                    return;
                }
                // No default collection: creating one would prompt for its password.
                const bool usable = collection && !secret_collection_get_locked(collection);
                const bool locked = collection && !usable;
                if (collection)
                    g_object_unref(collection);
                if (!usable) {
                    instance().finish(c, {locked ? KeychainStatus::locked : KeychainStatus::unavailable, {}},
                                      locked ? u"locked" : u"no_collection");
                    return;
                }
                instance().save(c);
            },
            call);
    }

    // The Secret Service replaces an item with the same attributes in one step.
    void save(Call *call)
    {
        GHashTable *attrs = call->attributes();
        SecretValue *value = secret_value_new(call->secret.constData(), call->secret.size(), "text/plain");
        secret_service_store(
            call->secretService, keychainItemSchema(), attrs, SECRET_COLLECTION_DEFAULT, call->label.constData(), value,
            call->cancellable,
            [](GObject *source, GAsyncResult *result, gpointer data) {
                auto *c = static_cast<Call *>(data);
                GErrorText err;
                const gboolean stored = secret_service_store_finish(SECRET_SERVICE(source), result, &err.error);
                if (stored)
                    instance().finish(c, {KeychainStatus::found, {}}, u"stored");
                else
                    instance().fail(c, err, u"failed");
            },
            call);
        secret_value_unref(value);
        g_hash_table_unref(attrs);
    }

    // The Secret Service's clear skips locked items without an error, so "nothing
    // removed" alone cannot tell a missing item from one a lock hides: look first.
    void remove(Call *call)
    {
        GHashTable *attrs = call->attributes();
        secret_service_search(
            call->secretService, keychainItemSchema(), attrs, SECRET_SEARCH_ALL, call->cancellable,
            [](GObject *source, GAsyncResult *result, gpointer data) {
                auto *c = static_cast<Call *>(data);
                GErrorText err;
                GList *items = secret_service_search_finish(SECRET_SERVICE(source), result, &err.error);
                if (err.error) {
                    instance().fail(c, err, u"failed");
                    return;
                }
                bool anyLocked = false;
                for (GList *l = items; l; l = l->next)
                    anyLocked = anyLocked || secret_item_get_locked(static_cast<SecretItem *>(l->data));
                g_list_free_full(items, g_object_unref);
                instance().clear(c, anyLocked);
            },
            call);
        g_hash_table_unref(attrs);
    }

    // Removes what the lock lets it; a locked item left behind makes the delete `locked`.
    void clear(Call *call, bool anyLocked)
    {
        call->lockedLeft = anyLocked;
        GHashTable *attrs = call->attributes();
        secret_service_clear(
            call->secretService, keychainItemSchema(), attrs, call->cancellable,
            [](GObject *source, GAsyncResult *result, gpointer data) {
                auto *c = static_cast<Call *>(data);
                GErrorText err;
                const gboolean removed = secret_service_clear_finish(SECRET_SERVICE(source), result, &err.error);
                if (err.error)
                    instance().fail(c, err, u"failed");
                else if (c->lockedLeft)
                    instance().finish(c, {KeychainStatus::locked, {}}, u"locked");
                else
                    instance().finish(c, {removed ? KeychainStatus::found : KeychainStatus::missing, {}},
                                      removed ? u"deleted" : u"missing");
            },
            call);
        g_hash_table_unref(attrs);
    }

    // Reports the call, frees it, and starts the next call on its key.
    void finish(Call *call, KeychainItem item, QStringView outcome, const QString &error = {})
    {
        logResult(eventName(call->op), call->key, outcome, error);
        // Ended before anyone hears of it, so that a flush asked for afterwards finds it done.
        if (isWrite(call->op))
            writeEnded();
        call->promise.addResult(std::move(item));
        call->promise.finish();

        const QString key = call->key;
        std::deque<std::unique_ptr<Call>> &queue = m_queues[key];
        Q_ASSERT(!queue.empty() && queue.front().get() == call);
        queue.pop_front();
        if (queue.empty())
            m_queues.erase(key);
        else
            start(queue.front().get());
    }

    GMainContext *m_context;
    GMainLoop *m_loop;
    SecretService *m_service = nullptr;
    gulong m_ownerWatch = 0;
    std::unordered_map<QString, std::deque<std::unique_ptr<Call>>> m_queues;
};

QFuture<KeychainItem> submit(Operation op, const QString &key, const QString &value = {})
{
    auto call = std::make_unique<Call>();
    call->op = op;
    call->key = key;
    call->service = config::appId().toUtf8();
    call->account = key.toUtf8();
    call->secret = value.toUtf8();
    call->label = QStringLiteral("Tavi Voviz (%1)").arg(key).toUtf8();
    call->timeout = std::chrono::milliseconds(g_timeoutMs.load());
    call->promise.start();
    QFuture<KeychainItem> future = call->promise.future();
    if (isWrite(op))
        writeSubmitted();
    SecretThread::instance().submit(std::move(call));
    return future;
}

} // namespace

// Each future is made in its own statement: g++ 12 destroys a capturing lambda twice
// when it is written inside a co_await expression.
QCoro::Task<KeychainItem> keychainReadItem(QString key)
{
    auto read = submit(Operation::read, key);
    co_return co_await read;
}

QCoro::Task<std::optional<QString>> keychainRead(QString key)
{
    auto read = submit(Operation::read, key);
    const KeychainItem item = co_await read;
    if (item.status != KeychainStatus::found)
        co_return std::nullopt;
    co_return item.value;
}

QCoro::Task<bool> keychainSave(QString value, QString key)
{
    auto save = submit(Operation::save, key, value);
    const KeychainItem item = co_await save;
    co_return item.status == KeychainStatus::found;
}

QCoro::Task<KeychainItem> keychainSaveItem(QString value, QString key)
{
    auto save = submit(Operation::save, key, value);
    co_return co_await save;
}

QCoro::Task<bool> keychainDelete(QString key)
{
    auto remove = submit(Operation::remove, key);
    const KeychainItem item = co_await remove;
    co_return item.status == KeychainStatus::found || item.status == KeychainStatus::missing;
}

KeychainItem keychainReadItemBlocking(const QString &key)
{
    return submit(Operation::read, key).result();
}

KeychainItem keychainSaveBlocking(const QString &value, const QString &key)
{
    return submit(Operation::save, key, value).result();
}

KeychainItem keychainDeleteBlocking(const QString &key)
{
    return submit(Operation::remove, key).result();
}

bool keychainWaitForPendingWrites(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(g_writesMutex);
    return g_writesEnded.wait_for(lock, timeout, [] { return g_pendingWrites == 0; });
}

void setKeychainTimeout(std::chrono::milliseconds timeout)
{
    g_timeoutMs.store(timeout.count());
}

} // namespace tavi
