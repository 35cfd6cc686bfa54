// libsecret's GLib headers must come before Qt's.
#include <libsecret/secret.h>

#include "platform/core/AppConfig.h"
#include "platform/core/Keychain.h"

#include "testing/CoroTest.h"
#include "testing/LogCapture.h"
#include "testing/Wait.h"
#include "testing/secrets/TestKeyring.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <memory>

using namespace tavi;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using tavi::testing::keyringItemCount;
using tavi::testing::lockDefaultKeyring;
using tavi::testing::LogCapture;
using tavi::testing::runTask;
using tavi::testing::unlockDefaultKeyring;
using tavi::testing::waitUntil;

namespace {
// Writes bytes straight into the default collection through libsecret, with service set to
// config::appId() and the given account, bypassing keychainSave so the test can store bytes that
// are not UTF-8. Returns whether the store succeeded; any GError is freed and dropped.
bool storeRawBytes(const QString &account, const QByteArray &bytes)
{
    // SECRET_SCHEMA_DONT_MATCH_NAME makes lookups ignore the schema name, matching on attributes
    // alone; the nullptr entry ends the attribute list.
    static const SecretSchema schema = {"test.raw",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    SecretValue *value = secret_value_new(bytes.constData(), bytes.size(), "application/octet-stream");
    GError *error = nullptr;
    const QByteArray service = config::appId().toUtf8();
    const QByteArray acc = account.toUtf8();
    // The variadic attribute list is name/value pairs ended by nullptr.
    const gboolean ok =
        secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "raw", value, nullptr, &error, "service",
                                          service.constData(), "account", acc.constData(), nullptr);
    // Releases this function's reference to the value whether or not the store worked.
    secret_value_unref(value);
    g_clear_error(&error);
    return ok;
}

// The D-Bus name the Secret Service registers on the session bus.
constexpr auto kSecrets = "org.freedesktop.secrets";

// Asks the bus daemon whether that name is owned; the restart test polls it to see the daemon
// leave and come back.
bool keyringOnTheBus()
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(QString::fromLatin1(kSecrets)).value();
}
} // namespace

Q_DECLARE_METATYPE(tavi::KeychainStatus)

class TestKeychain : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Fails the whole case at once unless the harness has set up a session bus.
        QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"), "needs the harness's keyring");
    }

    void readingANeverSavedKeyGivesNothing()
    {
        QCOMPARE(runTask(keychainRead(u"zuvaroda.never"_s)), std::nullopt);
        // A never-saved key reads as missing with an empty value, not as unavailable or locked.
        QCOMPARE(runTask(keychainReadItem(u"zuvaroda.never"_s)), (KeychainItem{KeychainStatus::missing, {}}));
    }

    void aSavedItemIsFound()
    {
        // The check mark makes the round trip cover non-ASCII text.
        QVERIFY(runTask(keychainSave(u"value ✓"_s, u"zuvaroda.found"_s)));
        QCOMPARE(runTask(keychainReadItem(u"zuvaroda.found"_s)), (KeychainItem{KeychainStatus::found, u"value ✓"_s}));
    }

    void savingAgainReplacesTheItem()
    {
        QVERIFY(runTask(keychainSave(u"first-refresh-token"_s, u"zuvaroda.refreshToken"_s)));
        QVERIFY(runTask(keychainSave(u"second-refresh-token ✓"_s, u"zuvaroda.refreshToken"_s)));
        QCOMPARE(runTask(keychainRead(u"zuvaroda.refreshToken"_s)), std::optional(u"second-refresh-token ✓"_s));
        // Exactly one item shows the second save replaced the first instead of adding a second.
        QCOMPARE(keyringItemCount(u"zuvaroda.refreshToken"_s), 1);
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
        // Deleting a key that is already gone still reports success.
        QVERIFY(runTask(keychainDelete(u"apple.web.state"_s)));
        QCOMPARE(keyringItemCount(u"apple.web.state"_s), 0);
    }

    void callsRunInTheOrderTheyWereMade()
    {
        // Started together, not awaited in between: the read must see the last save.
        auto save1 = keychainSave(u"v1"_s, u"apple.web.verifier"_s);
        // None of these is awaited before the read runs, so the read seeing v2 shows the calls are
        // carried out in the order they were created.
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
        // These bytes are not valid UTF-8; they must read as missing rather than as a found but
        // mangled value.
        QVERIFY(storeRawBytes(u"zuvaroda.garbled"_s, QByteArray("\xff\xfe\x80", 3)));
        QCOMPARE(runTask(keychainRead(u"zuvaroda.garbled"_s)), std::nullopt);
        QCOMPARE(runTask(keychainReadItem(u"zuvaroda.garbled"_s)).status, KeychainStatus::missing);
    }

    // A keyring that does not answer: the call ends at its deadline as unavailable,
    // never as missing (which would read as signed out), and the next call works.
    void aKeyringThatDoesNotAnswerIsUnavailableNotMissing()
    {
        QVERIFY(runTask(keychainSave(u"kept"_s, u"zuvaroda.stalled"_s)));
        const uint pid = QDBusConnection::sessionBus().interface()->servicePid(QString::fromLatin1(kSecrets)).value();
        QVERIFY(pid > 0);
        // SIGSTOP freezes the daemon, so its D-Bus calls go unanswered until SIGCONT.
        QCOMPARE(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
        // The 30 s given to runTask is only an outer bound; the 300 ms keychain time-out is what
        // should end the call.
        setKeychainTimeout(300ms);
        const KeychainItem stalled = runTask(keychainReadItem(u"zuvaroda.stalled"_s), 30s);
        // The time-out and SIGCONT are restored before any QCOMPARE, which returns on failure and
        // would otherwise leave the daemon stopped for later tests.
        setKeychainTimeout(10s);
        ::kill(static_cast<pid_t>(pid), SIGCONT);
        QCOMPARE(stalled, (KeychainItem{KeychainStatus::unavailable, {}}));
        QCOMPARE(runTask(keychainRead(u"zuvaroda.stalled"_s)), std::optional(u"kept"_s));
    }

    // The keyring daemon goes away and a new one takes its place, as when the desktop
    // restarts it: the next call reaches the new one.
    void aRestartedKeyringIsReachedByTheNextCall()
    {
        QVERIFY(runTask(keychainSave(u"before"_s, u"zuvaroda.restart"_s)));
        const uint pid = QDBusConnection::sessionBus().interface()->servicePid(QString::fromLatin1(kSecrets)).value();
        QVERIFY(pid > 0);
        // SIGTERM, then waiting for the name to leave the bus, makes sure the next call cannot
        // reach the old daemon.
        QCOMPARE(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
        QVERIFY(waitUntil([] { return !keyringOnTheBus(); }));

        m_keyring = std::make_unique<QProcess>();
        m_keyring->setProcessChannelMode(QProcess::ForwardedChannels);
        // With --unlock the daemon reads the keyring password from its standard input, written and
        // closed just below.
        m_keyring->start(u"gnome-keyring-daemon"_s, {u"--foreground"_s, u"--unlock"_s, u"--components=secrets"_s});
        QVERIFY(m_keyring->waitForStarted());
        m_keyring->write(qgetenv("TAVI_TEST_KEYRING_PASSWORD"));
        m_keyring->closeWriteChannel();
        QVERIFY(waitUntil([] { return keyringOnTheBus(); }));

        // The new daemon still holds the item saved before the restart, and saving and reading
        // through it works.
        QCOMPARE(runTask(keychainReadItem(u"zuvaroda.restart"_s)), (KeychainItem{KeychainStatus::found, u"before"_s}));
        QVERIFY(runTask(keychainSave(u"after"_s, u"zuvaroda.restart"_s)));
        QCOMPARE(runTask(keychainRead(u"zuvaroda.restart"_s)), std::optional(u"after"_s));
    }

    // A delete the lock stops must not pass for "there was nothing to delete": a
    // signed-out account would come back once the keyring is unlocked.
    void aDeleteALockStopsIsReportedAndTheNextOneAfterUnlockingWorks()
    {
        QVERIFY(runTask(keychainSave(u"token"_s, u"zuvaroda.lockedDelete"_s)));
        QVERIFY(lockDefaultKeyring());
        const KeychainItem blocked = keychainDeleteBlocking(u"zuvaroda.lockedDelete"_s);
        const bool deleted = runTask(keychainDelete(u"zuvaroda.lockedDelete"_s));
        const int left = keyringItemCount(u"zuvaroda.lockedDelete"_s);
        // Unlocking before the QCOMPAREs keeps a failure from leaving the keyring locked for the
        // tests after this one.
        QVERIFY(unlockDefaultKeyring());
        QCOMPARE(blocked, (KeychainItem{KeychainStatus::locked, {}}));
        QVERIFY(!deleted);
        QCOMPARE(left, 1);

        QVERIFY(runTask(keychainDelete(u"zuvaroda.lockedDelete"_s)));
        QCOMPARE(keyringItemCount(u"zuvaroda.lockedDelete"_s), 0);
        // Once the item is really gone, the blocking delete reports missing, not locked.
        QCOMPARE(keychainDeleteBlocking(u"zuvaroda.lockedDelete"_s), (KeychainItem{KeychainStatus::missing, {}}));
    }

    // Last: the keyring stays locked for the rest of this process.
    void aLockedKeyringIsToldApartAndASaveFailsAtOnce()
    {
        QVERIFY(runTask(keychainSave(u"kept"_s, u"zuvaroda.locked"_s)));
        QVERIFY(lockDefaultKeyring());
        // Far longer than the wait below: only failing at once, rather than waiting on an
        // unlock prompt until the deadline, can pass.
        setKeychainTimeout(10min);
        LogCapture log;
        // Both calls get a 30 s bound, far below the 10 min keychain time-out, so each passes only
        // by failing at once.
        const KeychainItem read = runTask(keychainReadItem(u"zuvaroda.locked"_s), 30s);
        const bool saved = runTask(keychainSave(u"new"_s, u"zuvaroda.locked"_s), 30s);
        const QStringList logged = log.messages();
        setKeychainTimeout(10s);
        QCOMPARE(read, (KeychainItem{KeychainStatus::locked, {}}));
        // After the restore the keyring is still locked, so the plain read gives nothing.
        QCOMPARE(runTask(keychainRead(u"zuvaroda.locked"_s)), std::nullopt);
        QVERIFY(logged.contains(u"keychain_read key=zuvaroda.locked result=locked"_s));
        QVERIFY(!saved);
        QVERIFY(logged.contains(u"keychain_save key=zuvaroda.locked result=locked"_s));
        // The item is still there; only the lock hides it.
        QCOMPARE(keyringItemCount(u"zuvaroda.locked"_s), 1);
    }

    void cleanupTestCase()
    {
        // Set only if the restart test ran and started its own daemon.
        if (m_keyring) {
            m_keyring->terminate();
            m_keyring->waitForFinished();
        }
    }

private:
    // The daemon started by the restart test, kept so cleanupTestCase can stop it.
    std::unique_ptr<QProcess> m_keyring;
};

QTEST_GUILESS_MAIN(TestKeychain)
#include "tst_keychain.moc"
