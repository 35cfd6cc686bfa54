// libsecret's GLib headers must come before Qt's.
#include <libsecret/secret.h>

#include "Tavi_Ruved/account/tests/AuthFixture.h"

#include "platform/core/AppConfig.h"
#include "testing/Wait.h"

using namespace tavi;
using namespace tavi::testing;
using namespace Qt::StringLiterals;

namespace {

// Counts items without unlocking anything.
int itemCount(const QString &account)
{
    const QByteArray service = config::appId().toUtf8();
    const QByteArray acc = account.toUtf8();
    GHashTable *attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char *>("service"), const_cast<char *>(service.constData()));
    g_hash_table_insert(attrs, const_cast<char *>("account"), const_cast<char *>(acc.constData()));
    GError *error = nullptr;
    GList *items = secret_password_searchv_sync(nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attrs);
    g_clear_error(&error);
    const int n = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return n;
}

bool lockDefaultCollection()
{
    GError *error = nullptr;
    SecretService *service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    if (!service)
        return false;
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

} // namespace

// The keyring stays locked once locked, so this runs in a process of its own.
class TestAuthLockedKeyring : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aLockedKeyringAtLaunchLeavesTheStoredAccountInPlace()
    {
        AuthFixture f;
        f.signIn();
        settleKeychain();
        QVERIFY(lockDefaultCollection());

        f.auth = f.makeManager();
        QCOMPARE(f.auth->currentUID(), std::nullopt);
        f.auth->restoreSession();
        QVERIFY(waitUntil([&f] { return f.auth->storedItemsLoaded(); }));
        settleKeychain();
        QCoreApplication::processEvents();
        QVERIFY(!f.auth->isSignedIn());
        QCOMPARE(f.platform.secureToken().requestCount(), 0);
        // Locked is not signed out: the items wait for the keyring to be unlocked.
        for (const QString &key : {AuthManager::refreshTokenAccount, AuthManager::emailAccount, AuthManager::uidAccount})
            QCOMPARE(itemCount(key), 1);
    }
};

QTEST_GUILESS_MAIN(TestAuthLockedKeyring)
#include "tst_auth_locked_keyring.moc"
