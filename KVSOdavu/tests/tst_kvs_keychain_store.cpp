// The keychain store over an in-memory item store: item names, errors, what each
// write records, replacing without losing the old session, and unreadable items.
#include "KVSOdavu/KVSAuthSession.h"
#include "KVSOdavu/KVSKeychainError.h"
#include "KVSOdavu/KVSKeychainStore.h"
#include "KVSOdavu/KeychainWrapper.h"
#include "Odavu/ODRAuthorizationRequest.h"
#include "Odavu/ODRAuthorizationResponse.h"
#include "testing/InMemoryKeychainBackend.h"

#include <QTest>

using tavi::Error;
using tavi::testing::InMemoryKeychainBackend;

namespace {

// Unlike the helper in the Secret Service test, this session carries a provider, an expiry and an
// email. The email lets tests check that it survives a save and read.
std::shared_ptr<KVSAuthSession> makeSession(const QString &refreshToken,
                                            const QString &email = QStringLiteral("a@b.test"))
{
    const ODRServiceConfiguration configuration(QUrl(QStringLiteral("https://auth.test/auth")),
                                                QUrl(QStringLiteral("https://auth.test/token")));
    const ODRAuthorizationRequest request(configuration, QStringLiteral("client"), std::nullopt,
                                          QStringLiteral("email"), QUrl(QStringLiteral("com.example:/cb")),
                                          QStringLiteral("code"), QStringLiteral("s"), std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt);
    const ODRAuthorizationResponse authorization(request, {{QStringLiteral("code"), QStringLiteral("c")}});
    const ODRTokenResponse token(authorization.tokenExchangeRequest(),
                                 {{QStringLiteral("access_token"), QStringLiteral("at")},
                                  {QStringLiteral("refresh_token"), refreshToken},
                                  {QStringLiteral("expires_in"), 3600}});
    return KVSAuthSession::create(ODRAuthState::create(authorization, token), QStringLiteral("Google"),
                                  QStringLiteral("u1"), email);
}

// Each fixture owns its own in-memory backend and shares it with the store's KeychainWrapper.
// Tests can then inspect the stored items and the call count, or change them directly under the
// store.
struct Fixture {
    std::shared_ptr<InMemoryKeychainBackend> backend = std::make_shared<InMemoryKeychainBackend>();
    KVSKeychainStore store;
    explicit Fixture(KVSKeychainAttributeSet attributes = {}, const QString &name = QStringLiteral("auth"))
        : store(name, std::make_shared<KeychainWrapper>(attributes, backend))
    {
    }
    KVSKeychainQuery query(const QString &name = QStringLiteral("auth")) const
    {
        // Returns the exact query the store's helper builds for `name`. Tests use it to plant an
        // item where the store will look for it.
        return store.keychainHelper()->keychainQueryForService(name);
    }
};

} // namespace

class TestKvsKeychainStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void anEmptyItemNameNeverReachesTheKeychain()
    {
        // Builds a store whose item name is empty.
        Fixture f({}, QString());
        Error error;
        QVERIFY(!f.store.saveAuthSession(makeSession(QStringLiteral("r")), &error));
        QCOMPARE(error, KVSKeychainError::withoutPayload(KVSKeychainError::noService));
        error = {};
        QVERIFY(!f.store.retrieveAuthSessionWithError(&error));
        QCOMPARE(error.code, KVSKeychainError::noService);
        error = {};
        QVERIFY(!f.store.removeAuthSessionWithError(&error));
        QCOMPARE(error.code, KVSKeychainError::noService);
        QVERIFY(error.userInfo.isEmpty());
        // A zero call count proves that all three operations reject the empty name before they
        // ever reach the backend.
        QCOMPARE(f.backend->calls.load(), 0);
    }

    void nothingStoredIsReportedWithTheItemName()
    {
        Fixture f;
        Error error;
        QVERIFY(!f.store.retrieveAuthSessionWithError(&error));
        QCOMPARE(error, KVSKeychainError::withItemName(KVSKeychainError::passwordNotFound, QStringLiteral("auth")));
        QVERIFY(!f.store.removeAuthSessionWithError(&error));
        QCOMPARE(error, KVSKeychainError::withItemName(KVSKeychainError::failedToDeletePasswordBecauseItemNotFound,
                                                       QStringLiteral("auth")));
        // The item name takes part in error equality: the same code with "other" as the item name
        // compares unequal.
        QVERIFY(error != KVSKeychainError::withItemName(KVSKeychainError::failedToDeletePasswordBecauseItemNotFound,
                                                        QStringLiteral("other")));
    }

    void savingTwiceKeepsOneItemWithTheSecondSession()
    {
        Fixture f;
        QVERIFY(f.store.saveAuthSession(makeSession(QStringLiteral("r1")), nullptr));
        QVERIFY(f.store.saveAuthSession(makeSession(QStringLiteral("r2")), nullptr));
        // Two saves leave a single item, so the second save replaced the first rather than adding
        // beside it.
        QCOMPARE(f.backend->items.size(), 1);
        const auto session = f.store.retrieveAuthSessionWithError(nullptr);
        QVERIFY(session);
        QCOMPARE(session->authState()->refreshToken(), std::optional<QString>(QStringLiteral("r2")));
        QCOMPARE(session->userEmail(), QStringLiteral("a@b.test"));
        QVERIFY(f.store.removeAuthSessionWithError(nullptr));
        // Removing the session leaves the backend with no items at all.
        QVERIFY(f.backend->items.isEmpty());
    }

    void theLastArchiverAndUnarchiverAreKept()
    {
        Fixture f;
        // Neither the archiver nor the unarchiver exists before the first save or read.
        QVERIFY(!f.store.lastUsedKeyedArchiver());
        QVERIFY(!f.store.lastUsedKeyedUnarchiver());
        QVERIFY(f.store.saveAuthSession(makeSession(QStringLiteral("r1")), nullptr));
        QVERIFY(f.store.saveAuthSession(makeSession(QStringLiteral("r2")), nullptr));
        // The archiver that is kept is the one from the second save: its bytes equal what the
        // backend now holds.
        QCOMPARE(f.store.lastUsedKeyedArchiver()->archivedData(), f.backend->items.first().data);
        QVERIFY(f.store.retrieveAuthSessionWithError(nullptr));
        QCOMPARE(f.store.lastUsedKeyedUnarchiver()->className(), KVSKeychainStore::recordedClassName);
        const auto read = f.store.lastUsedKeyedUnarchiver();

        // Bytes that are no archive make no unarchiver: the last one stays.
        f.backend->items.first().data = "not an archive";
        QVERIFY(!f.store.retrieveAuthSessionWithError(nullptr));
        // The failed read made no unarchiver, so the one kept from the successful read still holds
        // the same map.
        QCOMPARE(f.store.lastUsedKeyedUnarchiver()->map(), read->map());
    }

    void aRefusedWriteKeepsTheSessionStoredBefore()
    {
        Fixture f;
        QVERIFY(f.store.saveAuthSession(makeSession(QStringLiteral("r1")), nullptr));
        // Setting replaceStatus makes the next save fail, as the check below shows. The session
        // from the first save must still be readable afterwards.
        f.backend->replaceStatus = -25299;
        Error error;
        QVERIFY(!f.store.saveAuthSession(makeSession(QStringLiteral("r2")), &error));
        QCOMPARE(error, KVSKeychainError::withItemName(KVSKeychainError::failedToSetPassword, QStringLiteral("auth")));
        // Clearing the status again keeps it from affecting the read that checks for "r1".
        f.backend->replaceStatus.reset();
        const auto session = f.store.retrieveAuthSessionWithError(nullptr);
        QVERIFY(session);
        QCOMPARE(session->authState()->refreshToken(), std::optional<QString>(QStringLiteral("r1")));
    }

    void writingEmptyBytesRemovesTheItem()
    {
        Fixture f;
        QVERIFY(f.store.keychainHelper()->setPassword(QStringLiteral("x"), QStringLiteral("auth"), nullptr));
        // Writing an empty password deletes the item instead of storing zero bytes.
        QVERIFY(f.store.keychainHelper()->setPassword(QString(), QStringLiteral("auth"), nullptr));
        QVERIFY(f.backend->items.isEmpty());
        // Deleting through an empty write when no item exists still reports success.
        QVERIFY(f.store.keychainHelper()->setPassword(QString(), QStringLiteral("auth"), nullptr));
    }

    void theAttributesShapeQueriesAndAccessibility()
    {
        Fixture plain;
        QVERIFY(plain.store.saveAuthSession(makeSession(QStringLiteral("r")), nullptr));
        // These are the query fields that an empty attribute set produces: data protection is on
        // and there is no access group.
        QCOMPARE(plain.backend->items.first().query,
                 (KVSKeychainQuery{QStringLiteral("auth"), QStringLiteral("OAuth"), true, std::nullopt}));
        QCOMPARE(plain.backend->items.first().accessible,
                 std::optional<QString>(KVSKeychainStore::accessibleAfterFirstUnlockThisDeviceOnly));

        Fixture fileBased({KVSKeychainAttribute::useFileBasedKeychain()});
        QVERIFY(fileBased.store.saveAuthSession(makeSession(QStringLiteral("r")), nullptr));
        // The file-based attribute turns data protection off and drops the accessibility value.
        QCOMPARE(fileBased.backend->items.first().query.dataProtection, false);
        QCOMPARE(fileBased.backend->items.first().accessible, std::nullopt);

        // Changing the store's set later changes only the accessibility.
        plain.store.setKeychainAttributes({KVSKeychainAttribute::useFileBasedKeychain()});
        QVERIFY(plain.store.saveAuthSession(makeSession(QStringLiteral("r")), nullptr));
        QCOMPARE(plain.backend->items.size(), 1);
        // The item count stays at 1 and the query keeps data protection on, so this write landed
        // on the same item as before.
        QCOMPARE(plain.backend->items.first().query.dataProtection, true);
        QCOMPARE(plain.backend->items.first().accessible, std::nullopt);

        Fixture grouped({KVSKeychainAttribute::keychainAccessGroupWithName(QStringLiteral("g1")),
                         KVSKeychainAttribute::keychainAccessGroupWithName(QStringLiteral("g2"))});
        // With two access groups given, the last one, "g2", is the group used in the query.
        QCOMPARE(grouped.query().accessGroup, std::optional<QString>(QStringLiteral("g2")));
        QVERIFY(grouped.store.saveAuthSession(makeSession(QStringLiteral("r")), nullptr));
        QCOMPARE(grouped.backend->items.first().query.accessGroup, std::optional<QString>(QStringLiteral("g2")));
        QVERIFY(grouped.store.retrieveAuthSessionWithError(nullptr));
        QVERIFY(grouped.store.removeAuthSessionWithError(nullptr));

        QCOMPARE(KVSKeychainAttribute::useFileBasedKeychain(), KVSKeychainAttribute::useFileBasedKeychain());
        // The file-based attribute equals itself, but two access-group attributes built with the
        // same name compare unequal.
        QVERIFY(KVSKeychainAttribute::keychainAccessGroupWithName(QStringLiteral("g")) !=
                KVSKeychainAttribute::keychainAccessGroupWithName(QStringLiteral("g")));
    }

    void unreadableItemsFailCleanly()
    {
        Fixture f;
        // Plants bytes that are not an archive, under the store's own query.
        f.backend->items.append({f.query(), QByteArrayLiteral("not an archive"), std::nullopt});
        Error error;
        QVERIFY(!f.store.retrieveAuthSessionWithError(&error));
        // The error comes from the archive reader's domain rather than from KVSKeychainError.
        QCOMPARE(error.domain, tavi::KeyedArchiveReader::errorDomain);
        QCOMPARE(error.code, tavi::KeyedArchiveReader::errorCodeCorruptData);

        // A valid archive recorded under a different class name fails conversion, and the error
        // carries the item name.
        tavi::KeyedArchiveWriter other(QStringLiteral("SomethingElse"));
        f.backend->items.first().data = other.archivedData();
        QVERIFY(!f.store.retrieveAuthSessionWithError(&error));
        QCOMPARE(error, KVSKeychainError::withItemName(KVSKeychainError::failedToConvertKeychainDataToAuthSession,
                                                       QStringLiteral("auth")));

        // An archive with the right class name but nothing recorded in it fails with the same
        // conversion code.
        tavi::KeyedArchiveWriter noState(KVSKeychainStore::recordedClassName);
        f.backend->items.first().data = noState.archivedData();
        QVERIFY(!f.store.retrieveAuthSessionWithError(&error));
        QCOMPARE(error.code, KVSKeychainError::failedToConvertKeychainDataToAuthSession);

        // The KVSOAuth2-format read cannot take these bytes as password data, and it reports
        // unexpectedPasswordData.
        f.backend->items.first().data = QByteArray("\xff\xfe", 2);
        QVERIFY(!f.store.retrieveAuthSessionInKVSOAuth2FormatWithTokenURL(QUrl(QStringLiteral("https://t.test/")),
                                                                          QStringLiteral("a:/b"), QStringLiteral("c"),
                                                                          std::nullopt, &error));
        QCOMPARE(error,
                 KVSKeychainError::withItemName(KVSKeychainError::unexpectedPasswordData, QStringLiteral("auth")));

        // A forced copy status comes back as unhandledStatus with that raw value, and with no item
        // name attached.
        f.backend->copyStatus = -25293;
        QVERIFY(!f.store.retrieveAuthSessionWithError(&error));
        QCOMPARE(error, KVSKeychainError::unhandledStatus(-25293));
    }

    void thePersistenceStringFormatRoundTrips()
    {
        Fixture f;
        // Saves in the KVSOAuth2 string format and reads it back through the Google reader. Both
        // the refresh token and the email must survive the round trip.
        QVERIFY(f.store.saveWithKVSOAuth2FormatForAuthSession(makeSession(QStringLiteral("r1")), nullptr));
        const auto session = f.store.retrieveAuthSessionForGoogleInKVSOAuth2FormatWithClientID(
            QStringLiteral("client"), QStringLiteral("secret"), nullptr);
        QVERIFY(session);
        QCOMPARE(session->authState()->refreshToken(), std::optional<QString>(QStringLiteral("r1")));
        QCOMPARE(session->userEmail(), QStringLiteral("a@b.test"));
    }

    void errorCodesOutsideTheRangeAreRejected()
    {
        // Raw code 10 maps to failedToSetPassword, while 11 and -1 both yield no code.
        QCOMPARE(KVSKeychainError::codeFromRaw(10), std::optional(KVSKeychainError::failedToSetPassword));
        QCOMPARE(KVSKeychainError::codeFromRaw(11), std::nullopt);
        QCOMPARE(KVSKeychainError::codeFromRaw(-1), std::nullopt);
    }
};

// Runs the slots under a QCoreApplication.
QTEST_GUILESS_MAIN(TestKvsKeychainStore)
#include "tst_kvs_keychain_store.moc"
