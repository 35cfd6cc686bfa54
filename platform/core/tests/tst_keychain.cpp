// libsecret's GLib headers must come before Qt's.
#include <libsecret/secret.h>

#include "platform/core/AppConfig.h"
#include "platform/core/Keychain.h"

#include "testing/CoroTest.h"

#include <QTest>

using namespace tavi;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using tavi::testing::runTask;

namespace {
QStringList g_captured;
void captureMessages(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_captured << message;
}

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

bool storeRawBytes(const QString &account, const QByteArray &bytes)
{
    static const SecretSchema schema = {"test.raw", SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    SecretValue *value = secret_value_new(bytes.constData(), bytes.size(), "application/octet-stream");
    GError *error = nullptr;
    const QByteArray service = config::appId().toUtf8();
    const QByteArray acc = account.toUtf8();
    const gboolean ok = secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "raw", value, nullptr,
                                                          &error, "service", service.constData(), "account",
                                                          acc.constData(), nullptr);
    secret_value_unref(value);
    g_clear_error(&error);
    return ok;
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

class TestKeychain : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"), "needs the harness's keyring");
    }

    void readingANeverSavedKeyGivesNothing()
    {
        QCOMPARE(runTask(keychainRead(u"zuvaroda.never"_s)), std::nullopt);
    }

    void savingAgainReplacesTheItem()
    {
        QVERIFY(runTask(keychainSave(u"first-refresh-token"_s, u"zuvaroda.refreshToken"_s)));
        QVERIFY(runTask(keychainSave(u"second-refresh-token ✓"_s, u"zuvaroda.refreshToken"_s)));
        QCOMPARE(runTask(keychainRead(u"zuvaroda.refreshToken"_s)), std::optional(u"second-refresh-token ✓"_s));
        QCOMPARE(itemCount(u"zuvaroda.refreshToken"_s), 1);
    }

    void keysDifferByAccountOnly()
    {
        QVERIFY(runTask(keychainSave(u"1234"_s, u"zuvaroda.uid"_s)));
        QVERIFY(runTask(keychainSave(u"a@example.com"_s, u"zuvaroda.email"_s)));
        QCOMPARE(runTask(keychainRead(u"zuvaroda.uid"_s)), std::optional(u"1234"_s));
        QCOMPARE(runTask(keychainRead(u"zuvaroda.email"_s)), std::optional(u"a@example.com"_s));
    }

    void deleteRemovesAndDeletingAgainIsQuiet()
    {
        QVERIFY(runTask(keychainSave(u"s"_s, u"apple.web.state"_s)));
        QVERIFY(runTask(keychainDelete(u"apple.web.state"_s)));
        QCOMPARE(runTask(keychainRead(u"apple.web.state"_s)), std::nullopt);
        QVERIFY(runTask(keychainDelete(u"apple.web.state"_s)));
        QCOMPARE(itemCount(u"apple.web.state"_s), 0);
    }

    void callsRunInTheOrderTheyWereMade()
    {
        // Started together, not awaited in between: the read must see the last save.
        auto save1 = keychainSave(u"v1"_s, u"apple.web.verifier"_s);
        auto remove = keychainDelete(u"apple.web.verifier"_s);
        auto save2 = keychainSave(u"v2"_s, u"apple.web.verifier"_s);
        auto read = keychainRead(u"apple.web.verifier"_s);
        QCOMPARE(runTask(std::move(read)), std::optional(u"v2"_s));
        QVERIFY(runTask(std::move(save1)));
        QVERIFY(runTask(std::move(remove)));
        QVERIFY(runTask(std::move(save2)));
    }

    void bytesThatAreNotUtf8ReadAsNothing()
    {
        QVERIFY(storeRawBytes(u"zuvaroda.garbled"_s, QByteArray("\xff\xfe\x80", 3)));
        QCOMPARE(runTask(keychainRead(u"zuvaroda.garbled"_s)), std::nullopt);
    }

    // Last: the keyring stays locked for the rest of this process.
    void aLockedKeyringReadsAsMissingWithoutHanging()
    {
        QVERIFY(runTask(keychainSave(u"kept"_s, u"zuvaroda.locked"_s)));
        QVERIFY(lockDefaultCollection());
        g_captured.clear();
        const auto previous = qInstallMessageHandler(captureMessages);
        const auto read = runTask(keychainRead(u"zuvaroda.locked"_s), 30s);
        // Writing into a locked keyring asks for an unlock nobody can give: the deadline
        // must end it. Kept short here, and only here, so a loaded machine cannot turn the
        // read above into a time-out.
        setKeychainTimeout(3s);
        const bool saved = runTask(keychainSave(u"new"_s, u"zuvaroda.locked"_s), 30s);
        setKeychainTimeout(10s);
        qInstallMessageHandler(previous);
        QCOMPARE(read, std::nullopt);
        QVERIFY(g_captured.contains(u"keychain_read key=zuvaroda.locked result=locked"_s));
        QVERIFY(!saved);
        // The item is still there; only the lock hides it.
        QCOMPARE(itemCount(u"zuvaroda.locked"_s), 1);
    }
};

QTEST_GUILESS_MAIN(TestKeychain)
#include "tst_keychain.moc"
