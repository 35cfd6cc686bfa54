// The schema header brings GLib's, which use `signals` as an identifier: it comes before any Qt header.
#include "platform/core/KeychainSchema.h"

#include "VazaraVudorazev/VZVKeychainUtils.h"

#include <QList>

namespace VZV {

namespace {

// Frees whatever GError a call stored, on every return path. Each use declares a fresh holder, so
// `error` starts null, which GLib requires before `&error` is passed to a call.
struct GErrorHolder {
    GError *error = nullptr;
    ~GErrorHolder() { g_clear_error(&error); }
};

// Attribute strings must outlive the hash table that points into them.
struct Attributes {
    // Service and account are always set, as an empty string when the query lacks them. The
    // accessGroup attribute is only added for a non-empty group. The table was made without free
    // functions, so it neither copies nor frees its keys or values, and `values` has to outlive
    // it.
    explicit Attributes(const QVariantMap &query)
    {
        values << query.value(kSecAttrService).toString().toUtf8() << query.value(kSecAttrAccount).toString().toUtf8();
        const QString group = query.value(kSecAttrAccessGroup).toString();
        if (!group.isEmpty())
            values << group.toUtf8();
        table = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(table, const_cast<char *>("service"), const_cast<char *>(values[0].constData()));
        g_hash_table_insert(table, const_cast<char *>("account"), const_cast<char *>(values[1].constData()));
        if (values.size() > 2)
            g_hash_table_insert(table, const_cast<char *>("accessGroup"), const_cast<char *>(values[2].constData()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    QList<QByteArray> values;
    GHashTable *table = nullptr;
};

// Holds one reference to each object it connected. The destructor releases the collection before
// the service it was looked up on.
struct Connection {
    SecretService *service = nullptr;
    SecretCollection *collection = nullptr; // only when the query names a keychain
    ~Connection()
    {
        if (collection)
            g_object_unref(collection);
        if (service)
            g_object_unref(service);
    }
};

// 0 when connected; otherwise the status to report.
int connect(const QVariantMap &query, Connection &connection)
{
    GErrorHolder err;
    connection.service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err.error);
    if (!connection.service)
        return errSecNotAvailable;
    const QString keychain = query.value(kSecUseKeychain).toString();
    if (!keychain.isEmpty()) {
        connection.collection = secret_collection_for_alias_sync(connection.service, keychain.toUtf8().constData(),
                                                                 SECRET_COLLECTION_NONE, nullptr, &err.error);
        if (!connection.collection)
            return err.error ? errSecNotAvailable : errSecNoSuchKeychain;
    }
    return 0;
}

struct Found {
    int status = 0;
    SecretItem *item = nullptr; // owned
    ~Found()
    {
        if (item)
            g_object_unref(item);
    }
};

// Searches the named collection, or the whole service when none was named, and asks for secrets to
// be loaded. It keeps the first unlocked match and skips locked ones. Result: a match gives 0;
// only locked matches give errSecInteractionNotAllowed; no match gives errSecItemNotFound; a
// failed search gives errSecIO.
void search(const Connection &connection, const QVariantMap &query, Found &found)
{
    Attributes attrs(query);
    GErrorHolder err;
    GList *items = nullptr;
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_LOAD_SECRETS);
    if (connection.collection)
        items = secret_collection_search_sync(connection.collection, tavi::keychainItemSchema(), attrs.table, flags,
                                              nullptr, &err.error);
    else
        items = secret_service_search_sync(connection.service, tavi::keychainItemSchema(), attrs.table, flags, nullptr,
                                           &err.error);
    if (err.error) {
        found.status = errSecIO;
        return;
    }
    bool sawLocked = false;
    for (GList *l = items; l; l = l->next) {
        auto *item = static_cast<SecretItem *>(l->data);
        if (secret_item_get_locked(item)) {
            sawLocked = true;
            continue;
        }
        // Takes its own reference, because the list and every reference it holds are freed just
        // below.
        found.item = SECRET_ITEM(g_object_ref(item));
        break;
    }
    g_list_free_full(items, g_object_unref);
    found.status = found.item ? 0 : (sawLocked ? errSecInteractionNotAllowed : errSecItemNotFound);
}

} // namespace

QVariantMap VZVKeychainUtils::multiplatformQueryWithQuery(const QVariantMap &query)
{
    QVariantMap copy = query;
    copy.insert(kSecUseDataProtectionKeychain, true);
    return copy;
}

// The code is always 0. The function and status go into the failure reason, e.g.
// "SecItemCopyMatching (-25300)".
tavi::Error VZVKeychainUtils::keychainErrorWithFunction(const QString &function, int status)
{
    return tavi::Error(
        kVZVKeychainErrorDomain, 0,
        {{QStringLiteral("NSLocalizedFailureReason"), QStringLiteral("%1 (%2)").arg(function).arg(status)}});
}

// A missing item is not an error: it returns nullopt with `*error` cleared, the same as "nothing
// stored". Only other statuses fill `*error`.
std::optional<QByteArray> VZVKeychainUtils::getItemWithQuery(const QVariantMap &rawQuery,
                                                             std::optional<tavi::Error> *error)
{
    const QVariantMap query = multiplatformQueryWithQuery(rawQuery);
    Connection connection;
    int status = connect(query, connection);
    std::optional<QByteArray> data;
    if (status == 0) {
        Found found;
        search(connection, query, found);
        status = found.status;
        if (found.item) {
            // A found item without a loaded secret is reported like a locked one.
            SecretValue *secret = secret_item_get_secret(found.item);
            if (secret) {
                gsize length = 0;
                const gchar *bytes = secret_value_get(secret, &length);
                data = QByteArray(bytes, static_cast<qsizetype>(length));
                secret_value_unref(secret);
            } else {
                status = errSecInteractionNotAllowed;
            }
        }
    }
    if (status == 0 || status == errSecItemNotFound) {
        if (error)
            error->reset();
        return data;
    }
    if (error)
        *error = keychainErrorWithFunction(QStringLiteral("SecItemCopyMatching"), status);
    return std::nullopt;
}

// Searches first. An unlocked match has its secret replaced in place. With no match, a new item is
// stored. A locked-only match fails here with errSecInteractionNotAllowed and writes nothing.
bool VZVKeychainUtils::setItem(const QByteArray &item, const QVariantMap &rawQuery, std::optional<tavi::Error> *error)
{
    const QVariantMap query = multiplatformQueryWithQuery(rawQuery);
    Connection connection;
    int status = connect(query, connection);
    if (status != 0 && status != errSecItemNotFound) {
        if (error)
            *error = keychainErrorWithFunction(QStringLiteral("SecItemCopyMatching"), status);
        return false;
    }
    Found found;
    search(connection, query, found);
    if (found.status != 0 && found.status != errSecItemNotFound) {
        if (error)
            *error = keychainErrorWithFunction(QStringLiteral("SecItemCopyMatching"), found.status);
        return false;
    }
    // The length is passed explicitly, so archive bytes containing zero bytes are kept whole.
    SecretValue *value = secret_value_new(item.constData(), item.size(), "application/octet-stream");
    GErrorHolder err;
    QString function;
    gboolean ok = FALSE;
    if (found.item) {
        function = QStringLiteral("SecItemUpdate");
        ok = secret_item_set_secret_sync(found.item, value, nullptr, &err.error);
    } else {
        function = QStringLiteral("SecItemAdd");
        Attributes attrs(query);
        const QByteArray label =
            QStringLiteral("%1 (%2)")
                .arg(query.value(kSecAttrService).toString(), query.value(kSecAttrAccount).toString())
                .toUtf8();
        const QByteArray keychain = query.value(kSecUseKeychain).toString().toUtf8();
        // Storing with the same attributes replaces an item in one step.
        ok = secret_service_store_sync(connection.service, tavi::keychainItemSchema(), attrs.table,
                                       keychain.isEmpty()
                                           ? SECRET_COLLECTION_DEFAULT
                                           : g_dbus_proxy_get_object_path(G_DBUS_PROXY(connection.collection)),
                                       label.constData(), value, nullptr, &err.error);
    }
    secret_value_unref(value);
    // Any store or update failure is reported as errSecIO, under SecItemUpdate or SecItemAdd.
    if (!ok) {
        if (error)
            *error = keychainErrorWithFunction(function, errSecIO);
        return false;
    }
    if (error)
        error->reset();
    return true;
}

// Deletes one unlocked match per search until a search finds none. Example: two matches are
// deleted in two rounds, and the third search gives errSecItemNotFound, which counts as success.
// That is also why removing an absent key succeeds. A failed delete ends the loop with errSecIO.
// Locked leftovers end it with errSecInteractionNotAllowed.
bool VZVKeychainUtils::removeItemWithQuery(const QVariantMap &rawQuery, std::optional<tavi::Error> *error)
{
    const QVariantMap query = multiplatformQueryWithQuery(rawQuery);
    Connection connection;
    int status = connect(query, connection);
    while (status == 0) {
        Found found;
        search(connection, query, found);
        status = found.status;
        if (!found.item)
            break;
        GErrorHolder err;
        if (!secret_item_delete_sync(found.item, nullptr, &err.error))
            status = errSecIO;
    }
    if (status == 0 || status == errSecItemNotFound) {
        if (error)
            error->reset();
        return true;
    }
    if (error)
        *error = keychainErrorWithFunction(QStringLiteral("SecItemDelete"), status);
    return false;
}

} // namespace VZV
