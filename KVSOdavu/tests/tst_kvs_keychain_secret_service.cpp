// The keychain store against the desktop's real Secret Service, and a restart: a new
// store object reads what an earlier one saved.
#include "KVSOdavu/KVSAuthSession.h"
#include "KVSOdavu/KVSKeychainError.h"
#include "KVSOdavu/KVSKeychainStore.h"
#include "Odavu/ODRAuthorizationRequest.h"
#include "Odavu/ODRAuthorizationResponse.h"

#include <QTest>
#include <QUuid>

namespace {
// Builds a session that differs between calls only in its refresh token. The user ID is always
// "u1", so the check below can tell which of the two saves survived by the token alone.
std::shared_ptr<KVSAuthSession> makeSession(const QString &refreshToken)
{
    const ODRServiceConfiguration configuration(QUrl(QStringLiteral("https://auth.test/auth")),
                                                QUrl(QStringLiteral("https://auth.test/token")));
    const ODRAuthorizationRequest request(configuration, QStringLiteral("client"), std::nullopt,
                                          QStringLiteral("email"), QUrl(QStringLiteral("com.example:/cb")),
                                          QStringLiteral("code"), QStringLiteral("s"), std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt);
    const ODRAuthorizationResponse authorization(request, {{QStringLiteral("code"), QStringLiteral("c")}});
    const ODRTokenResponse token(
        authorization.tokenExchangeRequest(),
        {{QStringLiteral("access_token"), QStringLiteral("at")}, {QStringLiteral("refresh_token"), refreshToken}});
    return KVSAuthSession::create(ODRAuthState::create(authorization, token), std::nullopt, QStringLiteral("u1"));
}
} // namespace

class TestKvsKeychainSecretService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aSavedSessionOutlivesItsStoreAndIsReplacedInPlace()
    {
        // A random item name for each run keeps this test apart from items that other runs or
        // other stores left in the real keychain.
        const QString name = QStringLiteral("test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        {
            // The scope ends before `later` is built, so this store is gone by then and the read
            // below can only succeed from what the Secret Service itself kept.
            KVSKeychainStore store(name);
            QVERIFY(store.saveAuthSession(makeSession(QStringLiteral("r1")), nullptr));
            // A second save under the same name must replace the first one, because the read below
            // expects "r2".
            QVERIFY(store.saveAuthSession(makeSession(QStringLiteral("r2")), nullptr));
        }
        KVSKeychainStore later(name);
        tavi::Error error;
        const auto session = later.retrieveAuthSessionWithError(&error);
        QVERIFY2(session, qPrintable(error.localizedDescription()));
        QCOMPARE(session->authState()->refreshToken(), std::optional<QString>(QStringLiteral("r2")));
        QCOMPARE(session->userID(), std::optional<QString>(QStringLiteral("u1")));

        // The file-based attribute names a different item.
        KVSKeychainStore fileBased(name, {KVSKeychainAttribute::useFileBasedKeychain()});
        QVERIFY(!fileBased.retrieveAuthSessionWithError(&error));
        QCOMPARE(error.code, KVSKeychainError::passwordNotFound);

        // The cleanup is also a check. After the removal nothing is left to read, and a second
        // removal fails with its own not-found code instead of succeeding.
        QVERIFY(later.removeAuthSessionWithError(nullptr));
        QVERIFY(!later.retrieveAuthSessionWithError(&error));
        QCOMPARE(error.code, KVSKeychainError::passwordNotFound);
        QVERIFY(!later.removeAuthSessionWithError(&error));
        QCOMPARE(error.code, KVSKeychainError::failedToDeletePasswordBecauseItemNotFound);
    }
};

// Runs the slots under a QCoreApplication, because the keychain store needs no GUI.
QTEST_GUILESS_MAIN(TestKvsKeychainSecretService)
#include "tst_kvs_keychain_secret_service.moc"
