// libsecret's GLib headers must come before Qt's. The secret encoding used to unlock is
// outside libsecret's stable interface.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "testing/secrets/TestKeyring.h"

#include "platform/core/AppConfig.h"
#include "platform/core/KeychainPolicy.h"

#include <chrono>
#include <thread>

namespace tavi::testing {

int keyringItemCount(const QString &account)
{
    const QByteArray service = config::appId().toUtf8();
    const QByteArray acc = account.toUtf8();
    GHashTable *attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char *>("service"), const_cast<char *>(service.constData()));
    g_hash_table_insert(attrs, const_cast<char *>("account"), const_cast<char *>(acc.constData()));
    GError *error = nullptr;
    // A connection of its own: libsecret's shared one may still point at a keyring
    // that was restarted.
    SecretService *secretService =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error);
    GList *items = secretService
                       ? secret_service_search_sync(secretService, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &error)
                       : nullptr;
    g_hash_table_unref(attrs);
    g_clear_error(&error);
    if (secretService)
        g_object_unref(secretService);
    const int n = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return n;
}

bool lockDefaultKeyring()
{
    GError *error = nullptr;
    SecretService *service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    if (!service) {
        g_clear_error(&error);
        return false;
    }
    SecretCollection *collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    bool locked = false;
    if (collection) {
        GList *objects = g_list_append(nullptr, collection);
        locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error) > 0;
        g_list_free(objects);
        g_object_unref(collection);
    }
    g_clear_error(&error);
    g_object_unref(service);
    return locked;
}

namespace {

// The default collection on a connection of its own, with a session (needed to send a
// secret); null when the keyring cannot be reached.
struct DefaultCollection {
    SecretService *service = nullptr;
    SecretCollection *collection = nullptr;

    DefaultCollection()
    {
        GError *error = nullptr;
        service = secret_service_open_sync(
            SECRET_TYPE_SERVICE, nullptr,
            static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), nullptr,
            &error);
        g_clear_error(&error);
        if (service)
            collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                          nullptr, &error);
        g_clear_error(&error);
    }
    DefaultCollection(const DefaultCollection &) = delete;
    DefaultCollection &operator=(const DefaultCollection &) = delete;
    ~DefaultCollection()
    {
        if (collection)
            g_object_unref(collection);
        if (service)
            g_object_unref(service);
    }
};

} // namespace

bool unlockDefaultKeyring()
{
    const QByteArray password = qgetenv("TAVI_TEST_KEYRING_PASSWORD");
    DefaultCollection d;
    if (password.isEmpty() || !d.collection)
        return false;
    SecretValue *value = secret_value_new(password.constData(), password.size(), "text/plain");
    GVariant *secret = secret_service_encode_dbus_secret(d.service, value);
    secret_value_unref(value);
    if (!secret)
        return false;
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(d.service)), "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", g_dbus_proxy_get_object_path(G_DBUS_PROXY(d.collection)), secret), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    const bool unlocked = reply != nullptr;
    if (reply)
        g_variant_unref(reply);
    g_clear_error(&error);
    return unlocked && !defaultKeyringLocked();
}

bool defaultKeyringLocked()
{
    DefaultCollection d;
    if (!d.collection)
        return false;
    // The proxy caches the property: ask the keyring itself.
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(d.service)), "org.freedesktop.secrets",
        g_dbus_proxy_get_object_path(G_DBUS_PROXY(d.collection)), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_clear_error(&error);
    if (!reply)
        return false;
    GVariant *boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    const bool locked = g_variant_get_boolean(boxed);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return locked;
}

UnlockPromptStandIn::UnlockPromptStandIn(bool userAnswers)
{
    m_state->answer = userAnswers;
    setKeychainUnlocker([state = m_state] {
        ++state->prompts;
        while (state->held.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return state->answer.load() && unlockDefaultKeyring();
    });
}

UnlockPromptStandIn::~UnlockPromptStandIn()
{
    m_state->held = false;
    setKeychainUnlocker({});
    if (defaultKeyringLocked())
        unlockDefaultKeyring();
}

void UnlockPromptStandIn::setUserAnswers(bool yes)
{
    m_state->answer = yes;
}

void UnlockPromptStandIn::holdAnswers(bool held)
{
    m_state->held = held;
}

int UnlockPromptStandIn::prompts() const
{
    return m_state->prompts.load();
}

} // namespace tavi::testing
