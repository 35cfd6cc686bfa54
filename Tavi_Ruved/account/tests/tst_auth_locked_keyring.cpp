#include "Tavi_Ruved/account/tests/AuthFixture.h"

#include "platform/core/KeychainPolicy.h"
#include "testing/LogCapture.h"
#include "testing/secrets/TestKeyring.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <optional>

using namespace tavi;
using namespace tavi::testing;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// The real keyring, locked the way a desktop locks it after idle or with the screen.
// The test buses run no prompter, so the desktop's unlock prompt is played by an
// unlocker the test installs: it counts the prompts and answers as the user would.
class TestAuthLockedKeyring : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        clearStoredItems();
        m_prompt.emplace(false);
    }

    void cleanup()
    {
        m_prompt.reset();
        QVERIFY(!defaultKeyringLocked());
        settleKeychain();
    }

    void aLockedKeyringAtLaunchLeavesTheStoredAccountInPlace()
    {
        AuthFixture f;
        f.signIn();
        settleKeychain();
        QVERIFY(lockDefaultKeyring());

        f.auth = f.makeManager();
        QCOMPARE(f.auth->currentUID(), std::nullopt);
        f.auth->restoreSession();
        f.settleRestore();
        QVERIFY(!f.auth->isSignedIn());
        QCOMPARE(f.platform.secureToken().requestCount(), 0);
        // Locked is not signed out: the item waits for the keyring to be unlocked.
        QCOMPARE(keyringItemCount(AuthManager::sessionAccount), 1);
        // Nobody asked for this restore: it never prompts.
        QCOMPARE(m_prompt->prompts(), 0);
    }

    // Logging out cannot delete behind a lock, and must not prompt; it still means
    // signed out, at this launch and every later one, until the items are gone.
    void loggingOutWithALockedKeyringStaysSignedOutAcrossLaunches()
    {
        AuthFixture f;
        f.signIn();
        settleKeychain();
        QVERIFY(lockDefaultKeyring());

        f.auth->signOut();
        settleKeychain();
        QVERIFY(!f.auth->isSignedIn());
        QVERIFY(f.auth->signOutPending());
        QCOMPARE(keyringItemCount(AuthManager::sessionAccount), 1);

        // The next launch, still locked: nothing is restored, the sign-out still waits.
        f.auth = f.makeManager();
        f.auth->restoreSession();
        f.settleRestore();
        QVERIFY(!f.auth->isSignedIn());
        QVERIFY(f.auth->signOutPending());

        // The user unlocks the keyring (in the keyring manager, say); the launch after
        // that deletes what the sign-out left and restores nobody.
        QVERIFY(unlockDefaultKeyring());
        f.auth = f.makeManager();
        QVERIFY(!f.auth->signOutPending());
        QCOMPARE(keyringItemCount(AuthManager::sessionAccount), 0);
        QCOMPARE(f.auth->currentUID(), std::nullopt);
        f.auth->restoreSession();
        f.settleRestore();
        QVERIFY(!f.auth->isSignedIn());
        QCOMPARE(f.platform.secureToken().requestCount(), 0);
        QCOMPARE(m_prompt->prompts(), 0);
    }

    // The window appearing (a restore) is the next keyring access after the unlock:
    // the sign-out finishes there, without waiting for a relaunch.
    void aRestoreAfterTheUnlockFinishesTheSignOut()
    {
        AuthFixture f;
        f.signIn();
        settleKeychain();
        QVERIFY(lockDefaultKeyring());
        f.auth->signOut();
        settleKeychain();
        QVERIFY(f.auth->signOutPending());

        QVERIFY(unlockDefaultKeyring());
        f.auth->restoreSession();
        QVERIFY(waitUntil([&f] { return !f.auth->signOutPending(); }));
        f.settleRestore();
        QCOMPARE(keyringItemCount(AuthManager::sessionAccount), 0);
        QVERIFY(!f.auth->isSignedIn());
    }

    // A sign-in the user started may ask to unlock; once unlocked, it is stored and the
    // sign-out still pending from before is finished too, so no other account remains.
    void aSignInMayAskToUnlockOnceAndIsThenRemembered()
    {
        AuthFixture f;
        f.signIn(u"old@example.com"_s, u"old pass"_s);
        settleKeychain();
        QVERIFY(lockDefaultKeyring());
        f.auth->signOut();
        settleKeychain();
        QVERIFY(f.auth->signOutPending());

        m_prompt->setUserAnswers(true);
        QSignalSpy notRemembered(f.auth.get(), &AuthManager::sessionNotRemembered);
        const AuthSession session = f.signIn();
        QCOMPARE(m_prompt->prompts(), 1);
        QCOMPARE(notRemembered.size(), 0);
        QVERIFY(waitUntil([&f] { return !f.auth->signOutPending(); }));
        QCOMPARE(storedSessionField(u"uid"_s), std::optional(session.uid));

        f.auth = f.makeManager();
        f.auth->restoreSession();
        QVERIFY(waitUntil([&f] { return f.auth->isSignedIn(); }));
        QCOMPARE(f.auth->session()->email, u"ada@example.com"_s);
    }

    // The user logs out in the window while the sign-in's unlock prompt waits, then
    // types the keyring's password: the account they left is not stored.
    void loggingOutWhileTheUnlockPromptIsOpenStoresNothing()
    {
        AuthFixture f;
        f.platform.addUser(u"ada@example.com"_s, u"s3cret pass"_s);
        QVERIFY(lockDefaultKeyring());
        m_prompt->setUserAnswers(true);
        m_prompt->holdAnswers(true);
        QCoro::Task<> signingIn = f.auth->signInWithPassword(u"ada@example.com"_s, u"s3cret pass"_s);
        QVERIFY(waitUntil([this] { return m_prompt->prompts() == 1; }));
        QVERIFY(f.auth->isSignedIn());

        f.auth->signOut();
        settleKeychain();
        m_prompt->holdAnswers(false);
        runTask(std::move(signingIn));
        settleKeychain();
        QVERIFY(!defaultKeyringLocked());
        QVERIFY(!f.auth->isSignedIn());
        QCOMPARE(keyringItemCount(AuthManager::sessionAccount), 0);
        QVERIFY(f.relaunchRestoresNobody());
    }

    // The settings file cannot be written (a full disk, a read-only configuration) and
    // the keyring is locked: the log-out still signs the user out of this run, says it
    // could not finish, and keeps trying until the mark is on disk or the keyring lets
    // the deletes through, whichever comes first. The next launch restores nobody.
    void aLogOutThatCanNeitherBeRecordedNorFinishedKeepsTrying_data()
    {
        QTest::addColumn<QString>("relief");
        QTest::newRow("the settings can be saved again") << u"settings"_s;
        QTest::newRow("the keyring is unlocked") << u"keyring"_s;
        QTest::newRow("the settings can be saved by the time the app quits") << u"quit"_s;
    }
    void aLogOutThatCanNeitherBeRecordedNorFinishedKeepsTrying()
    {
        QFETCH(QString, relief);
        QTemporaryDir dir;
        // A file where the settings' folder should be: no settings file can be written.
        const QString folder = dir.filePath(u"config"_s);
        QVERIFY(QFile(folder).open(QIODevice::WriteOnly));
        AuthFixture f;
        f.settingsPath = folder + u"/settings.conf"_s;
        f.signOutRetryInterval = relief == u"quit" ? 1h : 20ms;
        f.auth = f.makeManager();
        f.signIn();
        settleKeychain();
        QVERIFY(lockDefaultKeyring());

        LogCapture log;
        const auto markAttempts = [&log] {
            return log.messages(u"tavi.account.auth"_s).filter(u"auth_sign_out_mark_not_written"_s).size();
        };
        f.auth->signOut();
        QVERIFY(!f.auth->isSignedIn());
        QCOMPARE(errorText(f.auth->validIDToken()), u"Sign in to Tavi Voviz first."_s);
        QVERIFY(waitUntil([&f] { return f.auth->signOutUnfinished(); }));
        if (relief != u"quit") {
            // Tried again, and still neither.
            QVERIFY(waitUntil([&markAttempts] { return markAttempts() >= 3; }));
            QVERIFY(f.auth->signOutUnfinished());
        }

        if (relief == u"keyring") {
            QVERIFY(unlockDefaultKeyring());
        } else {
            QVERIFY(QFile::remove(folder));
            QVERIFY(QDir().mkpath(folder));
        }
        if (relief == u"quit")
            f.auth->finishSignOutAtQuit();
        else
            QVERIFY(waitUntil([&f] { return !f.auth->signOutUnfinished(); }));
        settleKeychain();
        QCOMPARE(keyringItemCount(AuthManager::sessionAccount), relief == u"keyring" ? 0 : 1);
        QVERIFY(f.relaunchRestoresNobody());
        QCOMPARE(m_prompt->prompts(), 0);
    }

    // The mark of a log-out can outlive it: here its lifting could not be saved after
    // the next account signed in. The launch after that keeps and restores the new
    // account's session; only what the log-out left goes.
    void aMarkThatOutlivesItsLogOutSparesTheNextAccount()
    {
        AuthFixture f;
        f.signIn(u"old@example.com"_s, u"old pass"_s);
        settleKeychain();
        QVERIFY(lockDefaultKeyring());
        f.auth->signOut();
        settleKeychain();
        const std::optional<qint64> mark = SettingsStore().intValue(AuthManager::signedOutSetting);
        QVERIFY(mark);

        // The next launch, still locked: the new account's sign-in unlocks and is stored.
        f.auth = f.makeManager();
        m_prompt->setUserAnswers(true);
        const AuthSession next = f.signIn();
        settleKeychain();
        f.auth.reset();
        SettingsStore settings;
        settings.setInt(AuthManager::signedOutSetting, *mark);
        QVERIFY(settings.sync());

        f.auth = f.makeManager();
        f.auth->restoreSession();
        QVERIFY(waitUntil([&f] { return f.auth->isSignedIn(); }));
        QCOMPARE(f.auth->session()->uid, next.uid);
        QCOMPARE(storedSessionField(u"uid"_s), std::optional(next.uid));
        QVERIFY(waitUntil([&f] { return !f.auth->signOutPending(); }));
    }

    // What a launch does with a stored session while a log-out's mark stands.
    void aStandingMarkDeletesOnlySessionsSavedBeforeIt_data()
    {
        QTest::addColumn<QJsonValue>("serial");
        QTest::addColumn<bool>("kept");
        QTest::newRow("a session saved after the log-out") << QJsonValue(5000) << true;
        QTest::newRow("a session saved before the log-out") << QJsonValue(4999) << false;
        QTest::newRow("a session saved before log-outs were counted") << QJsonValue(QJsonValue::Undefined) << false;
        QTest::newRow("a count that is not a number") << QJsonValue(u"5000"_s) << false;
        QTest::newRow("a count past any clock") << QJsonValue(1e300) << false;
    }
    void aStandingMarkDeletesOnlySessionsSavedBeforeIt()
    {
        QFETCH(QJsonValue, serial);
        QFETCH(bool, kept);
        AuthFixture f;
        const AuthSession session = f.signIn();
        f.auth.reset();
        QJsonObject item{
            {u"refreshToken"_s, session.refreshToken}, {u"uid"_s, session.uid}, {u"email"_s, session.email}};
        if (!serial.isUndefined())
            item.insert(u"signOutSerial"_s, serial);
        QVERIFY(runTask(keychainSave(QString::fromUtf8(QJsonDocument(item).toJson()), AuthManager::sessionAccount)));
        SettingsStore settings;
        settings.setInt(AuthManager::signedOutSetting, 5000);
        QVERIFY(settings.sync());

        f.auth = f.makeManager();
        f.auth->restoreSession();
        QVERIFY(waitUntil([&f] { return !f.auth->signOutPending(); }));
        f.settleRestore();
        QVERIFY(waitUntil([&f, kept] { return f.auth->isSignedIn() == kept; }));
        QCOMPARE(keyringItemCount(AuthManager::sessionAccount), kept ? 1 : 0);
    }

    // Declining the prompt (or no keyring at all) still signs the user in, for this run,
    // and says so; the next launch is signed out.
    void aDeclinedUnlockSignsInForThisRunOnly()
    {
        AuthFixture f;
        QVERIFY(lockDefaultKeyring());
        QSignalSpy notRemembered(f.auth.get(), &AuthManager::sessionNotRemembered);
        f.signIn();
        QVERIFY(f.auth->isSignedIn());
        QCOMPARE(m_prompt->prompts(), 1);
        QCOMPARE(notRemembered.size(), 1);

        QVERIFY(unlockDefaultKeyring());
        QCOMPARE(keyringItemCount(AuthManager::sessionAccount), 0);
        f.auth = f.makeManager();
        f.auth->restoreSession();
        f.settleRestore();
        QVERIFY(!f.auth->isSignedIn());
    }

    // Refreshes run in the background: a locked keyring fails their write quietly.
    void aRefreshNeverPrompts()
    {
        AuthFixture f;
        f.platform.setRotateRefreshTokens(true);
        const AuthSession before = f.signIn();
        settleKeychain();
        QVERIFY(lockDefaultKeyring());
        f.advance(3600s - 60s);
        const QString token = runTask(f.auth->validIDToken());
        settleKeychain();
        QVERIFY(token != before.idToken);
        QCOMPARE(m_prompt->prompts(), 0);
    }

    // With no keyring to be had, the browser sign-in's state and verifier live in
    // memory, so the callback still completes.
    void aBrowserSignInCompletesWithoutAKeyring()
    {
        AuthFixture f;
        QVERIFY(lockDefaultKeyring());
        f.auth->startAppleSignIn();
        // The start's question is answered (no) and its sign-in span is over.
        QVERIFY(waitUntil([this] { return m_prompt->prompts() == 1 && !KeychainSignInScope::active(); }));
        QCOMPARE(keyringItemCount(AuthManager::appleStateAccount), 0);
        runTask(f.auth->handleAppleCallback(
            f.functions.approve(f.opened.first(), u"apple-uid-1"_s, u"ada@relay.example.com"_s)));
        QVERIFY(f.auth->isSignedIn());
        // Starting and finishing are two things the user did: each asked once.
        QCOMPARE(m_prompt->prompts(), 2);
    }

private:
    std::optional<UnlockPromptStandIn> m_prompt;
};

QTEST_GUILESS_MAIN(TestAuthLockedKeyring)
#include "tst_auth_locked_keyring.moc"
