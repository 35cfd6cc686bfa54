#include "Tavi_Ruved/account/SignInKeychainBackend.h"

#include "KVSOdavu/KVSKeychainError.h"
#include "KVSOdavu/KeychainWrapper.h"
#include "platform/core/Keychain.h"
#include "platform/core/KeychainPolicy.h"
#include "testing/CoroTest.h"
#include "testing/secrets/TestKeyring.h"

#include <QTest>

#include <optional>

using namespace tavi;
using namespace tavi::testing;
using namespace Qt::StringLiterals;

namespace {
const KVSKeychainQuery kQuery{u"auth"_s, u"OAuth"_s, true, std::nullopt};
} // namespace

// The Google sign-in's keychain on the real keyring, locked. The library keeps its own
// contract (a refused save is an error); the app's backend follows the app's policy.
class TestSignInKeychain : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        runTask(keychainDelete(KVSSecretServiceKeychainBackend::itemKey(kQuery)));
        m_prompt.emplace(false);
        QVERIFY(lockDefaultKeyring());
    }

    void cleanup()
    {
        m_prompt.reset();
        QVERIFY(!defaultKeyringLocked());
    }

    // Library callers see the refusal they always did, even during a sign-in, and the
    // user is never asked on their behalf.
    void theLibrarysOwnKeychainStillRefusesALockedSave()
    {
        const KeychainSignInScope signIn;
        KeychainWrapper keychain({}, std::make_shared<KVSSecretServiceKeychainBackend>());
        tavi::Error error;
        QVERIFY(!keychain.setPassword(u"session"_s, u"auth"_s, &error));
        QVERIFY(error.is(KVSKeychainError::domain, KVSKeychainError::failedToSetPassword));
        QCOMPARE(m_prompt->prompts(), 0);
    }

    void theAppsSignInAsksOnceAndKeepsADeclinedSaveInMemory()
    {
        SignInKeychainBackend backend;
        {
            const KeychainSignInScope signIn;
            QCOMPARE(backend.replace(kQuery, "state", std::nullopt), KVSKeychainBackend::kSuccess);
            QCOMPARE(backend.replace(kQuery, "newer state", std::nullopt), KVSKeychainBackend::kSuccess);
        }
        QCOMPARE(m_prompt->prompts(), 1);
        QVERIFY(backend.holdsUnsavedItems());
        QByteArray read;
        QCOMPARE(backend.copyMatching(kQuery, &read), KVSKeychainBackend::kSuccess);
        QCOMPARE(read, QByteArray("newer state"));
        QCOMPARE(keyringItemCount(KVSSecretServiceKeychainBackend::itemKey(kQuery)), 0);

        // Outside a sign-in nothing prompts and nothing new goes to memory.
        const KVSKeychainQuery other{u"other"_s, u"OAuth"_s, true, std::nullopt};
        QCOMPARE(backend.replace(other, "x", std::nullopt), KVSKeychainBackend::kInteractionNotAllowed);
        QCOMPARE(m_prompt->prompts(), 1);

        // Signing out forgets the memory copy.
        QCOMPARE(backend.remove(kQuery), KVSKeychainBackend::kSuccess);
        QVERIFY(!backend.holdsUnsavedItems());
        QCOMPARE(backend.copyMatching(kQuery, &read), KVSKeychainBackend::kItemNotFound);
    }

    void theAppsSignInUnlockedByTheUserIsStored()
    {
        m_prompt->setUserAnswers(true);
        SignInKeychainBackend backend;
        {
            const KeychainSignInScope signIn;
            QCOMPARE(backend.replace(kQuery, "state", std::nullopt), KVSKeychainBackend::kSuccess);
        }
        QCOMPARE(m_prompt->prompts(), 1);
        QVERIFY(!backend.holdsUnsavedItems());
        QCOMPARE(keyringItemCount(KVSSecretServiceKeychainBackend::itemKey(kQuery)), 1);
        QByteArray read;
        QCOMPARE(KVSSecretServiceKeychainBackend().copyMatching(kQuery, &read), KVSKeychainBackend::kSuccess);
        QCOMPARE(read, QByteArray("state"));
    }

private:
    std::optional<UnlockPromptStandIn> m_prompt;
};

QTEST_GUILESS_MAIN(TestSignInKeychain)
#include "tst_sign_in_keychain.moc"
