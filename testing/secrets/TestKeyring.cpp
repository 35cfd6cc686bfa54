// libsecret's GLib headers must come before Qt's.
#include <libsecret/secret.h>

#include "testing/secrets/TestKeyring.h"

#include "platform/core/AppConfig.h"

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
    SecretService *secretService = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE,
                                                            nullptr, &error);
    GList *items = secretService ? secret_service_search_sync(secretService, nullptr, attrs, SECRET_SEARCH_ALL,
                                                              nullptr, &error)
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
    SecretService *service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_LOAD_COLLECTIONS,
                                                      nullptr, &error);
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

} // namespace tavi::testing
