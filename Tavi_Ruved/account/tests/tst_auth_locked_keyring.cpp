#include "Tavi_Ruved/account/tests/AuthFixture.h"

#include "testing/secrets/TestKeyring.h"

using namespace tavi;
using namespace tavi::testing;
using namespace Qt::StringLiterals;

// The keyring stays locked once locked, so this runs in a process of its own.
class TestAuthLockedKeyring : public QObject {
    Q_OBJECT

private Q_SLOTS:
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
        // Locked is not signed out: the items wait for the keyring to be unlocked.
        for (const QString &key : {AuthManager::refreshTokenAccount, AuthManager::emailAccount, AuthManager::uidAccount})
            QCOMPARE(keyringItemCount(key), 1);
    }
};

QTEST_GUILESS_MAIN(TestAuthLockedKeyring)
#include "tst_auth_locked_keyring.moc"
