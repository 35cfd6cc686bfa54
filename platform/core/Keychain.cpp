// GLib's headers use `signals` as an identifier: include them before any Qt header.
#include <libsecret/secret.h>

#include "platform/core/Keychain.h"

#include "platform/core/AppConfig.h"
#include "platform/core/EventLog.h"

#include <QCoroFuture>
#include <QLoggingCategory>
#include <QStringDecoder>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

Q_LOGGING_CATEGORY(lcKeychain, "tavi.keychain")

namespace tavi {

namespace {

std::atomic<std::chrono::milliseconds::rep> g_timeoutMs{10000};

const SecretSchema *itemSchema()
{
    // DONT_MATCH_NAME: items are found by service and account alone.
    static const SecretSchema schema = {
        "io.tavivoviz.GenericPassword",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

QThreadPool &keychainWorker()
{
    // One thread, FIFO queue: calls run in the order they were made.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(1);
        p->setExpiryTimeout(-1);
        return p;
    }();
    return *pool;
}

// Cancels a blocking libsecret call that outlives the time-out.
class Deadline {
public:
    Deadline() : m_cancellable(g_cancellable_new())
    {
        const auto limit = std::chrono::milliseconds(g_timeoutMs.load());
        m_watchdog = std::thread([this, limit] {
            std::unique_lock lock(m_mutex);
            if (!m_cv.wait_for(lock, limit, [this] { return m_done; }))
                g_cancellable_cancel(m_cancellable);
        });
    }
    ~Deadline()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_watchdog.join();
        g_object_unref(m_cancellable);
    }
    GCancellable *cancellable() const { return m_cancellable; }

private:
    GCancellable *m_cancellable;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_watchdog;
};

struct GErrorText {
    GError *error = nullptr;
    ~GErrorText() { g_clear_error(&error); }
    QString text() const { return error ? QString::fromUtf8(error->message) : QString(); }
};

GHashTable *itemAttributes(const QByteArray &service, const QByteArray &account)
{
    GHashTable *attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char *>("service"), const_cast<char *>(service.constData()));
    g_hash_table_insert(attrs, const_cast<char *>("account"), const_cast<char *>(account.constData()));
    return attrs;
}

void logResult(QStringView op, const QString &key, QStringView result, const QString &error = {})
{
    if (error.isEmpty())
        log::event(lcKeychain(), op, {{QStringLiteral("key"), key}, {QStringLiteral("result"), result}});
    else
        log::event(lcKeychain(), op, {{QStringLiteral("key"), key},
                                      {QStringLiteral("result"), result},
                                      {QStringLiteral("error"), error}});
}

std::optional<QString> readBlocking(const QString &key)
{
    const QByteArray service = config::appId().toUtf8();
    const QByteArray account = key.toUtf8();
    Deadline deadline;
    GErrorText err;
    SecretService *secretService = secret_service_get_sync(SECRET_SERVICE_NONE, deadline.cancellable(), &err.error);
    if (!secretService) {
        logResult(u"keychain_read", key, u"no_keyring", err.text());
        return std::nullopt;
    }
    // Searching without the unlock flag: a locked keyring must not raise a prompt that
    // may never be answered; it reads as missing and the user signs in again.
    GHashTable *attrs = itemAttributes(service, account);
    GList *items = secret_service_search_sync(secretService, itemSchema(), attrs, SECRET_SEARCH_LOAD_SECRETS,
                                              deadline.cancellable(), &err.error);
    g_hash_table_unref(attrs);
    g_object_unref(secretService);
    if (err.error) {
        logResult(u"keychain_read", key, u"error", err.text());
        return std::nullopt;
    }
    std::optional<QString> result;
    QStringView outcome = u"missing";
    for (GList *l = items; l; l = l->next) {
        auto *item = static_cast<SecretItem *>(l->data);
        if (secret_item_get_locked(item)) {
            outcome = u"locked";
            continue;
        }
        SecretValue *secret = secret_item_get_secret(item);
        if (!secret)
            continue;
        gsize length = 0;
        const gchar *bytes = secret_value_get(secret, &length);
        const QByteArray data(bytes, static_cast<qsizetype>(length));
        secret_value_unref(secret);
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(data);
        if (decoder.hasError()) {
            outcome = u"not_utf8";
            continue;
        }
        result = text;
        outcome = u"found";
        break;
    }
    g_list_free_full(items, g_object_unref);
    logResult(u"keychain_read", key, outcome);
    return result;
}

bool saveBlocking(const QString &value, const QString &key)
{
    const QByteArray service = config::appId().toUtf8();
    const QByteArray account = key.toUtf8();
    const QByteArray secret = value.toUtf8();
    const QByteArray label = QStringLiteral("Tavi Voviz (%1)").arg(key).toUtf8();
    Deadline deadline;
    GErrorText err;
    // The Secret Service replaces an item with the same attributes in one step.
    const gboolean stored = secret_password_store_sync(
        itemSchema(), SECRET_COLLECTION_DEFAULT, label.constData(), secret.constData(), deadline.cancellable(),
        &err.error, "service", service.constData(), "account", account.constData(), nullptr);
    logResult(u"keychain_save", key, stored ? u"stored" : u"failed", err.text());
    return stored;
}

bool deleteBlocking(const QString &key)
{
    const QByteArray service = config::appId().toUtf8();
    const QByteArray account = key.toUtf8();
    Deadline deadline;
    GErrorText err;
    const gboolean removed = secret_password_clear_sync(itemSchema(), deadline.cancellable(), &err.error, "service",
                                                        service.constData(), "account", account.constData(), nullptr);
    if (err.error) {
        logResult(u"keychain_delete", key, u"failed", err.text());
        return false;
    }
    logResult(u"keychain_delete", key, removed ? u"deleted" : u"missing");
    return true;
}

} // namespace

// Each future is made in its own statement: g++ 12 destroys a capturing lambda twice
// when it is written inside a co_await expression.
QCoro::Task<std::optional<QString>> keychainRead(QString key)
{
    auto read = QtConcurrent::run(&keychainWorker(), [key] { return readBlocking(key); });
    co_return co_await read;
}

QCoro::Task<bool> keychainSave(QString value, QString key)
{
    auto save = QtConcurrent::run(&keychainWorker(), [value, key] { return saveBlocking(value, key); });
    co_return co_await save;
}

QCoro::Task<bool> keychainDelete(QString key)
{
    auto remove = QtConcurrent::run(&keychainWorker(), [key] { return deleteBlocking(key); });
    co_return co_await remove;
}

void setKeychainTimeout(std::chrono::milliseconds timeout)
{
    g_timeoutMs.store(timeout.count());
}

} // namespace tavi
