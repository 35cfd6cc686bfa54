/*
 * Tests the token client VADIrivo with fakes for each part it uses. The provider queues its
 * completions, so each test decides when a fetch ends and with what. The storage counts reads and
 * writes and can fail writes. The refresher records the statuses it is given and keeps the
 * periodic refresh handler that VADIrivo installs. The delegate records token updates with their
 * service name. Fixture builds the client under service "svc" with a fixed clock, and tests call
 * the provider's and refresher's stored callbacks by hand to drive each path.
 */
#include "VirAdodoRuda/VADIrivo.h"
#include "VirAdodoRuda/VADIrivoErrorUtil.h"
#include "VirAdodoRuda/VADIrivoLogger.h"

#include <QTest>

#include <mutex>

using namespace VAD;
using PMS::PMSPromise;
using tavi::Error;

namespace {

const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);

class FakeProvider : public VADIrivoProvider {
public:
    // Holds the completion without calling it; the test finishes the fetch later through pending.
    void getTokenWithCompletion(TokenCompletion completion) override { pending.push_back(std::move(completion)); }
    void getLimitedUseTokenWithCompletion(TokenCompletion completion) override
    {
        ++limitedCalls;
        // Answers limited-use requests at once with a ten-minute token, counting each call.
        completion(VADIrivoToken(QStringLiteral("limited"), kNow.addSecs(600), kNow), std::nullopt);
    }
    std::vector<TokenCompletion> pending;
    int limitedCalls = 0;
};

class FakeStorage : public VADIrivoStorageProtocol {
public:
    PMSPromise<std::optional<VADIrivoToken>> setToken(const std::optional<VADIrivoToken> &token) override
    {
        ++sets;
        // With failWrites set, returns a promise made from a keychain error and leaves stored
        // unchanged.
        if (failWrites)
            return PMSPromise<std::optional<VADIrivoToken>>::resolvedWith(
                VADIrivoErrorUtil::keychainErrorWithError(Error(QStringLiteral("com.vzv.keychain.ErrorDomain"), 0)));
        stored = token;
        return PMSPromise<std::optional<VADIrivoToken>>::resolvedWith(token);
    }
    PMSPromise<std::optional<VADIrivoToken>> getToken() override
    {
        ++gets;
        return PMSPromise<std::optional<VADIrivoToken>>::resolvedWith(stored);
    }
    std::optional<VADIrivoToken> stored;
    bool failWrites = false;
    int gets = 0;
    int sets = 0;
};

class FakeRefresher : public VADIrivoTokenRefresherProtocol {
public:
    void updateWithRefreshResult(const VADIrivoTokenRefreshResult &result) override
    {
        // Keeps only the status, which is all the tests compare.
        results.push_back(result.status());
    }
    VADIrivoTokenRefreshBlock tokenRefreshHandler() const override { return handler; }
    // VADIrivo installs its periodic refresh handler here. Tests call handler directly to act as
    // the timer.
    void setTokenRefreshHandler(VADIrivoTokenRefreshBlock h) override { handler = std::move(h); }
    VADIrivoTokenRefreshBlock handler;
    std::vector<VADIrivoTokenRefreshStatus> results;
};

class FakeDelegate : public VADIrivoTokenDelegate {
public:
    void tokenDidUpdate(const VADIrivoToken &token, const QString &serviceName) override
    {
        tokens.push_back(token);
        names << serviceName;
    }
    std::vector<VADIrivoToken> tokens;
    QStringList names;
};

struct Fixture {
    std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
    std::shared_ptr<FakeStorage> storage = std::make_shared<FakeStorage>();
    std::shared_ptr<FakeRefresher> refresher = std::make_shared<FakeRefresher>();
    std::shared_ptr<FakeDelegate> delegate = std::make_shared<FakeDelegate>();
    // The clock is fixed at kNow, so expiry checks against cached tokens come out exactly.
    std::shared_ptr<VADIrivo> irivo =
        VADIrivo::create(QStringLiteral("svc"), provider, storage, refresher, std::make_shared<VADIrivoSettings>(),
                         delegate, [] { return kNow; });
};

VADIrivoToken freshToken(const QString &text = QStringLiteral("fresh"))
{
    // Expires an hour after kNow, well past the five-minute margin, so the client counts it as
    // valid.
    return VADIrivoToken(text, kNow.addSecs(3600), kNow);
}

} // namespace

class TestTokenCore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void twoCallsShareOneFetchEvenWhenTheSecondIsForced()
    {
        Fixture f;
        std::vector<VADIrivoTokenResult> results;
        // The unforced call starts a fetch. The forced call that follows joins it instead of
        // starting a second one.
        f.irivo->tokenForcingRefresh(false, [&](const VADIrivoTokenResult &r) { results.push_back(r); });
        f.irivo->tokenForcingRefresh(true, [&](const VADIrivoTokenResult &r) { results.push_back(r); });
        // QTRY is needed because the request can reach the provider after tokenForcingRefresh
        // returns.
        QTRY_COMPARE(f.provider->pending.size(), size_t(1));
        f.provider->pending[0](freshToken(), std::nullopt);
        QTRY_COMPARE(results.size(), size_t(2));
        QCOMPARE(results[0].token(), freshToken());
        QCOMPARE(results[1].token(), freshToken());
        // Still one pending completion: no second request was made after the shared one finished.
        QCOMPARE(f.provider->pending.size(), size_t(1));
        QCOMPARE(f.storage->stored, std::optional(freshToken()));
        QCOMPARE(f.delegate->names, QStringList{QStringLiteral("svc")});
        // The shared fetch is stored once, reported once to the delegate and once to the
        // refresher.
        QCOMPARE(f.refresher->results, std::vector{VADIrivoTokenRefreshStatus::Success});
    }

    void aCachedTokenIsUsedWhileFiveMinutesAreLeft_data()
    {
        QTest::addColumn<int>("secondsLeft");
        QTest::addColumn<bool>("providerAsked");
        // A cached token needs at least 300 s left to be used. At 299 s the client asks the
        // provider; at 300 s it does not.
        QTest::newRow("299 seconds left asks the provider") << 299 << true;
        QTest::newRow("300 seconds left uses the cached token") << 300 << false;
    }
    void aCachedTokenIsUsedWhileFiveMinutesAreLeft()
    {
        QFETCH(int, secondsLeft);
        QFETCH(bool, providerAsked);
        Fixture f;
        // Received 100 s before now, so only the expiry decides between the two rows.
        f.storage->stored = VADIrivoToken(QStringLiteral("cached"), kNow.addSecs(secondsLeft), kNow.addSecs(-100));
        std::optional<VADIrivoTokenResult> result;
        f.irivo->tokenForcingRefresh(false, [&](const VADIrivoTokenResult &r) { result = r; });
        if (providerAsked) {
            QTRY_COMPARE(f.provider->pending.size(), size_t(1));
            f.provider->pending[0](freshToken(), std::nullopt);
            QTRY_VERIFY(result);
            QCOMPARE(result->token().token(), QStringLiteral("fresh"));
        } else {
            QTRY_VERIFY(result);
            QCOMPARE(result->token().token(), QStringLiteral("cached"));
            QVERIFY(f.provider->pending.empty());
        }
    }

    void aForcedRefreshDoesNotReadTheKeychain()
    {
        Fixture f;
        f.storage->stored = freshToken(QStringLiteral("cached"));
        f.irivo->tokenForcingRefresh(true, [](const VADIrivoTokenResult &) {});
        QTRY_COMPARE(f.provider->pending.size(), size_t(1));
        // A forced refresh goes straight to the provider without reading storage, but still writes
        // the new token.
        QCOMPARE(f.storage->gets, 0);
        f.provider->pending[0](freshToken(), std::nullopt);
        QTRY_COMPARE(f.storage->sets, 1);
    }

    void limitedUseTokensBypassEverything()
    {
        Fixture f;
        int done = 0;
        // Each limited-use request goes to the provider on its own: two calls make two provider
        // calls, with no sharing.
        f.irivo->limitedUseTokenWithCompletion(
            [&](const VADIrivoTokenResult &r) { done += r.token().token() == QStringLiteral("limited"); });
        f.irivo->limitedUseTokenWithCompletion(
            [&](const VADIrivoTokenResult &r) { done += r.token().token() == QStringLiteral("limited"); });
        QTRY_COMPARE(done, 2);
        QCOMPARE(f.provider->limitedCalls, 2);
        // Limited-use tokens are never read from or written to storage, and they reach neither the
        // delegate nor the refresher.
        QCOMPARE(f.storage->gets + f.storage->sets, 0);
        QVERIFY(f.delegate->tokens.empty());
        QVERIFY(f.refresher->results.empty());
    }

    void aProviderErrorGivesThePlaceholderToken()
    {
        Fixture f;
        std::optional<VADIrivoTokenResult> result;
        f.irivo->tokenForcingRefresh(false, [&](const VADIrivoTokenResult &r) { result = r; });
        QTRY_COMPARE(f.provider->pending.size(), size_t(1));
        const Error providerError(kVADIrivoErrorDomain, 1);
        // The provider fails with no token.
        f.provider->pending[0](std::nullopt, providerError);
        QTRY_VERIFY(result);
        QCOMPARE(result->error(), std::optional(providerError));
        // On error the result still carries the placeholder token: 36 characters long and expired
        // before the Unix epoch.
        QCOMPARE(result->token().token(), VADIrivoTokenResult::placeholderToken().token());
        QCOMPARE(result->token().token().size(), 36);
        QVERIFY(result->token().expirationDate() < QDateTime::fromSecsSinceEpoch(0, Qt::UTC));
        QVERIFY(f.delegate->tokens.empty());

        // The shared fetch is over: the next call asks again.
        f.irivo->tokenForcingRefresh(false, [](const VADIrivoTokenResult &) {});
        QTRY_COMPARE(f.provider->pending.size(), size_t(2));
        f.provider->pending[1](freshToken(), std::nullopt);
    }

    void aFailedKeychainWriteFailsTheRefresh()
    {
        Fixture f;
        f.storage->failWrites = true;
        std::optional<VADIrivoTokenResult> result;
        f.irivo->tokenForcingRefresh(false, [&](const VADIrivoTokenResult &r) { result = r; });
        QTRY_COMPARE(f.provider->pending.size(), size_t(1));
        f.provider->pending[0](freshToken(), std::nullopt);
        QTRY_VERIFY(result);
        // The token was fetched, but the failed write turns the whole refresh into a keychain
        // error. The delegate is not told, and for this on-demand call the refresher gets no
        // result.
        QVERIFY(result->error()->is(kVADIrivoErrorDomain, VADIrivoErrorCodeKeychain));
        QCOMPARE(VADIrivoErrorUtil::failureReason(*result->error()), QStringLiteral("Keychain access error."));
        QVERIFY(f.delegate->tokens.empty());
        QVERIFY(f.refresher->results.empty());

        // Through the periodic refresh the refresher hears of the failure.
        std::optional<VADIrivoTokenRefreshResult> periodic;
        // Calling the installed handler acts like a periodic refresh: it starts a second provider
        // request. The same write failure then reaches the refresher as Failure.
        f.refresher->handler([&](const VADIrivoTokenRefreshResult &r) { periodic = r; });
        QTRY_COMPARE(f.provider->pending.size(), size_t(2));
        f.provider->pending[1](freshToken(), std::nullopt);
        QTRY_VERIFY(periodic);
        QCOMPARE(periodic->status(), VADIrivoTokenRefreshStatus::Failure);
    }

    void aReleasedClientStopsPeriodicRefreshes()
    {
        Fixture f;
        // Copies the handler before the client is released, so it can still be called afterwards.
        auto handler = f.refresher->handler;
        f.irivo.reset();
        bool called = false;
        // After the client is gone the handler does nothing: the completion is not called and no
        // provider request starts.
        handler([&](const VADIrivoTokenRefreshResult &) { called = true; });
        QVERIFY(!called);
        QVERIFY(f.provider->pending.empty());
    }

    void logLinesFollowTheLevel()
    {
        // The tests expect log level 3 by default.
        QCOMPARE(VADIrivoLogger::logLevel(), 3);
        // The code is zero-padded to six digits after "I-VAD". Level 1 is written as <Debug> and
        // level 9 as <Fault>.
        QCOMPARE(VADIrivoLogLine(7001, 1, QStringLiteral("App Attest is not supported.")),
                 QStringLiteral("<Debug> [VirAdodoRuda][I-VAD007001] App Attest is not supported."));
        QCOMPARE(VADIrivoLogLine(1, 9, QStringLiteral("x")), QStringLiteral("<Fault> [VirAdodoRuda][I-VAD000001] x"));
    }
};

QTEST_GUILESS_MAIN(TestTokenCore)
#include "tst_vad_token_core.moc"
