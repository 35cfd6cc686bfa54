/*
 * Runs the attestation provider end to end against a loopback attestation service and a software
 * attester. It counts challenges, generated keys and exchanges to check when a key is made,
 * attested or reused. Each test builds a Fixture whose storage is keyed by the test function's
 * name and cleared first, so tests never see each other's keys or artifacts. Results arrive
 * through completions and are polled with QTRY_VERIFY_WITH_TIMEOUT.
 */
#include "VirAdodoRuda/DCAppAttestService.h"
#include "VirAdodoRuda/VADAppAttestProvider.h"
#include "VirAdodoRuda/VADAppAttestStoredArtifact.h"
#include "VirAdodoRuda/VADIrivoErrorUtil.h"
#include "VirAdodoRuda/VADIrivoHTTPError.h"

#include "Promises/PMSPromiseAwait.h"

#include "testing/attest/LoopbackAttestationService.h"
#include "testing/attest/SoftwareAppAttestService.h"

#include <QCryptographicHash>
#include <QStandardPaths>
#include <QTest>

using namespace VAD;
using tavi::Error;
using tavi::testing::LoopbackAttestationService;
using tavi::testing::SoftwareAppAttestService;

namespace {

// Filled by the completion: the token and error are stored as given, and done marks that the
// completion ran.
struct Result {
    std::optional<VADIrivoToken> token;
    std::optional<Error> error;
    bool done = false;
};

struct Fixture {
    // The storage suffix comes from the current test function's name, so each test gets separate
    // storage.
    explicit Fixture(std::shared_ptr<VADAppAttestService> service = nullptr)
        : suffix(VADAppAttestProvider::storageKeySuffixWithServiceName(
              QString::fromLatin1(QTest::currentTestFunction()), QStringLiteral("projects/p/apps/a"))),
          attester(std::make_shared<SoftwareAppAttestService>()),
          keyIDStorage(std::make_shared<VADAppAttestKeyIDStorage>(suffix)),
          artifactStorage(std::make_shared<VADAppAttestArtifactStorage>(suffix, QString())),
          backoff(std::make_shared<VADIrivoBackoffWrapper>())
    {
        auto api = std::make_shared<VADAppAttestAPIService>(
            std::make_shared<VADIrivoAPIService>(VADIrivoAPIService::ephemeralSession(), fake.baseURL(), std::nullopt,
                                                 QList<RequestHook>{}),
            QStringLiteral("projects/p/apps/a"));
        // Without an explicit service the software attester is used, which lets the tests count
        // generated keys and inspect assertions.
        provider =
            VADAppAttestProvider::create(service ? service : attester, api, keyIDStorage, artifactStorage, backoff);
        // Awaited so that both stores are empty before the test starts, even if an earlier run
        // left data behind.
        PMS::PMSPromiseAwait(keyIDStorage->setAppAttestKeyID(std::nullopt));
        PMS::PMSPromiseAwait(artifactStorage->setArtifact(std::nullopt, QString()));
    }

    // Starts a request and returns at once; the caller polls done.
    std::shared_ptr<Result> fetch(bool limitedUse = false)
    {
        auto result = std::make_shared<Result>();
        auto completion = [result](std::optional<VADIrivoToken> t, std::optional<Error> e) {
            result->token = t;
            result->error = e;
            result->done = true;
        };
        if (limitedUse)
            provider->getLimitedUseTokenWithCompletion(completion);
        else
            provider->getTokenWithCompletion(completion);
        return result;
    }

    std::optional<QString> storedKeyID() const
    {
        std::optional<Error> error;
        auto keyID = PMS::PMSPromiseAwait(keyIDStorage->getAppAttestKeyID(), &error);
        // A failed read and an absent key ID both come back as nullopt.
        return error ? std::nullopt : keyID;
    }
    std::optional<QByteArray> storedArtifact(const QString &keyID) const
    {
        // value_or flattens the awaited result, so a failed read and a missing artifact both give
        // nullopt.
        return PMS::PMSPromiseAwait(artifactStorage->getArtifactForKey(keyID)).value_or(std::nullopt);
    }

    // Declared first because the initializer list builds both storages from it; declared below
    // them, it would be used before it is set.
    QString suffix;
    LoopbackAttestationService fake;
    std::shared_ptr<SoftwareAppAttestService> attester;
    std::shared_ptr<VADAppAttestKeyIDStorage> keyIDStorage;
    std::shared_ptr<VADAppAttestArtifactStorage> artifactStorage;
    std::shared_ptr<VADIrivoBackoffWrapper> backoff;
    std::shared_ptr<VADAppAttestProvider> provider;
};

} // namespace

class TestAppAttest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Test mode points QStandardPaths locations at test directories instead of the user's real
    // data.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    // A fresh install makes one challenge, one key and one attestation, then stores both the key
    // ID and its artifact.
    void aFreshInstallAttestsANewKey()
    {
        Fixture f;
        auto result = f.fetch();
        QTRY_VERIFY_WITH_TIMEOUT(result->done, 10000);
        QVERIFY2(!result->error,
                 qPrintable(result->error ? VADIrivoErrorUtil::failureReason(*result->error) : QString()));
        QCOMPARE(result->token->token(), QStringLiteral("irivo-1"));
        QCOMPARE(f.fake.challenges(), 1);
        QCOMPARE(f.attester->generatedKeys(), 1);
        QCOMPARE(f.fake.attestationExchanges(), 1);
        const auto keyID = f.storedKeyID();
        QVERIFY(keyID);
        QVERIFY(f.storedArtifact(*keyID));
    }

    // The second call reuses the key: a fresh challenge is asserted rather than attested, and the
    // client data hash is 32 bytes, the SHA-256 size.
    void aSecondCallSignsAFreshChallengeWithTheKey()
    {
        Fixture f;
        auto first = f.fetch();
        QTRY_VERIFY_WITH_TIMEOUT(first->done, 10000);
        auto second = f.fetch();
        QTRY_VERIFY_WITH_TIMEOUT(second->done, 10000);
        QVERIFY(!second->error);
        QCOMPARE(f.fake.challenges(), 2);
        QCOMPARE(f.attester->generatedKeys(), 1);
        QCOMPARE(f.fake.attestationExchanges(), 1);
        QCOMPARE(f.fake.assertionExchanges(), 1); // the fake checked SHA-256 of artifact and challenge
        QCOMPARE(f.attester->lastAssertionClientDataHash().size(), 32);
        QCOMPARE(second->token->token(), QStringLiteral("irivo-2"));
    }

    // The artifact store now holds an artifact for another key, so the stored key has none. The
    // provider attests that same key again rather than making a new one.
    void aStoredKeyWithoutItsArtifactIsAttestedAgain()
    {
        Fixture f;
        auto first = f.fetch();
        QTRY_VERIFY_WITH_TIMEOUT(first->done, 10000);
        const QString keyID = *f.storedKeyID();
        PMS::PMSPromiseAwait(f.artifactStorage->setArtifact(QByteArray("other"), QStringLiteral("another key")));
        QVERIFY(!f.storedArtifact(keyID));
        auto second = f.fetch();
        QTRY_VERIFY_WITH_TIMEOUT(second->done, 10000);
        QVERIFY(!second->error);
        QCOMPARE(f.attester->generatedKeys(), 1);
        QCOMPARE(f.fake.attestationExchanges(), 2);
        QCOMPARE(*f.storedKeyID(), keyID);
        QVERIFY(f.storedArtifact(keyID));
    }

    // One 403 on attestation makes the provider generate a second key and attest again within the
    // same call.
    void aRefusedAttestationResetsAndTriesOnceMore()
    {
        Fixture f;
        f.fake.failAttestations(1, 403);
        auto result = f.fetch();
        QTRY_VERIFY_WITH_TIMEOUT(result->done, 10000);
        QVERIFY(!result->error);
        QCOMPARE(f.attester->generatedKeys(), 2);
        QCOMPARE(f.fake.attestationExchanges(), 2);
    }

    // Two refusals use up that single retry: the call fails with the 403, no key ID stays stored,
    // and the backoff records an exponential failure.
    void aSecondRefusalEndsWithTheHTTPErrorAndBacksOff()
    {
        Fixture f;
        f.fake.failAttestations(2, 403);
        auto result = f.fetch();
        QTRY_VERIFY_WITH_TIMEOUT(result->done, 10000);
        QCOMPARE(VADIrivoHTTPError::statusCode(*result->error), std::optional<int>(403));
        QCOMPARE(f.attester->generatedKeys(), 2);
        QVERIFY(!f.storedKeyID());
        QCOMPARE(f.backoff->lastFailure()->backoffType, VADIrivoBackoffType::Exponential);
    }

    // An invalid-key error during assertion makes the same call generate and attest a new key, and
    // no assertion reaches the service.
    void anInvalidKeyDuringAnAssertionStartsOverInTheSameCall()
    {
        Fixture f;
        auto first = f.fetch();
        QTRY_VERIFY_WITH_TIMEOUT(first->done, 10000);
        f.attester->failNextAssertion(DCErrorInvalidKey);
        auto second = f.fetch();
        QTRY_VERIFY_WITH_TIMEOUT(second->done, 10000);
        QVERIFY(!second->error);
        QCOMPARE(f.attester->generatedKeys(), 2);
        QCOMPARE(f.fake.attestationExchanges(), 2);
        QCOMPARE(f.fake.assertionExchanges(), 0);
    }

    // Two ordinary fetches in flight together share one challenge and receive the same token.
    void ordinaryRequestsShareOneSequence()
    {
        Fixture f;
        auto a = f.fetch();
        auto b = f.fetch();
        QTRY_VERIFY_WITH_TIMEOUT(a->done && b->done, 10000);
        QCOMPARE(a->token, b->token);
        QCOMPARE(f.fake.challenges(), 1);

        // A limited-use fetch does not join the ordinary one; it runs its own assertion and gets a
        // different token.
        auto limited = f.fetch(true);
        auto ordinary = f.fetch();
        QTRY_VERIFY_WITH_TIMEOUT(limited->done && ordinary->done, 10000);
        QVERIFY(limited->token != ordinary->token);
        // Both later calls reuse the stored key, so each makes exactly one assertion exchange.
        QCOMPARE(f.fake.assertionExchanges(), 2);
    }

    void thisPlatformReportsAppAttestUnsupported()
    {
        // The platform's own service reports no support; the error must come before any request is
        // made and must not trigger backoff.
        Fixture f(DCAppAttestService::sharedService());
        auto result = f.fetch();
        QTRY_VERIFY_WITH_TIMEOUT(result->done, 10000);
        QVERIFY(result->error->is(kVADIrivoErrorDomain, VADIrivoErrorCodeUnsupported));
        QCOMPARE(
            VADIrivoErrorUtil::failureReason(*result->error),
            QStringLiteral(
                "The attestation provider AppAttestProvider is not supported on current platform and OS version."));
        QCOMPARE(f.fake.server().requestCount(), 0);
        QVERIFY(f.backoff->isNextOperationAllowed());
    }

    void answersThatAreNotBase64AreRefused()
    {
        std::optional<Error> error;
        // Invalid base64 is reported as the field being missing, for both the challenge and the
        // artifact.
        QVERIFY(!VADAppAttestAPIService::randomChallengeFromResponseBody(R"({"challenge":"not base64!"})", &error));
        QCOMPARE(VADIrivoErrorUtil::failureReason(*error),
                 QStringLiteral("Unexpected app check token response format. Field `challenge` is missing."));
        QVERIFY(!VADAppAttestAttestationResponse::initWithResponseData(
            R"({"artifact":"***","irivoToken":{"token":"t","ttl":"1s"}})", QDateTime::currentDateTimeUtc(), &error));
        QCOMPARE(VADIrivoErrorUtil::failureReason(*error),
                 QStringLiteral("Unexpected attestation response format. Field `artifact` is missing."));
        // Valid base64 in the challenge decodes to the raw bytes.
        QCOMPARE(*VADAppAttestAPIService::randomChallengeFromResponseBody(R"({"challenge":"AAEC"})", &error),
                 QByteArray("\x00\x01\x02", 3));
    }

    void emptyParametersNeverReachTheService()
    {
        Fixture f;
        auto api = std::make_shared<VADAppAttestAPIService>(
            std::make_shared<VADIrivoAPIService>(nullptr, f.fake.baseURL(), std::nullopt, QList<RequestHook>{}),
            QStringLiteral("projects/p"));
        std::optional<Error> error;
        // An empty key ID fails before any request is sent.
        PMS::PMSPromiseAwait(api->attestKeyWithAttestation(QByteArray("a"), QString(), QByteArray("c"), false), &error);
        QCOMPARE(VADIrivoErrorUtil::failureReason(*error), QStringLiteral("Missing or empty request parameter."));
        QCOMPARE(f.fake.server().requestCount(), 0);
        // A record without a key identifier reads as no record.
        QVERIFY(!VADAppAttestStoredArtifact::objectClass().decode(
            VADAppAttestStoredArtifact(QString(), QByteArray("x")).encodeWithCoder()));
    }
};

// Runs the tests with an event loop and no GUI.
QTEST_GUILESS_MAIN(TestAppAttest)
#include "tst_vad_app_attest.moc"
