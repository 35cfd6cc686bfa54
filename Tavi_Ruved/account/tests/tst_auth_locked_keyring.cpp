#include "Tavi_Ruved/account/tests/AuthFixture.h"

#include "platform/core/KeychainPolicy.h"
#include "testing/secrets/TestKeyring.h"

#include <QSignalSpy>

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

        f.auth = f.makeManager();
        f.auth->restoreSession();
        f.settleRestore();
        QVERIFY(!f.auth->isSignedIn());
        QCOMPARE(f.platform.secureToken().requestCount(), 0);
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
