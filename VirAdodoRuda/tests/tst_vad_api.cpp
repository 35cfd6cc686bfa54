/*
 * Exercises the API layer with Qt Test: status-code validation, token-exchange parsing, request
 * headers against a loopback HTTP server, and base-URL choice from the environment. It also covers
 * the backoff wrapper under an injected clock and random value, HTTP error archiving, and
 * device-check error texts. Asynchronous results go through watch(), which records the promise's
 * outcome on the main queue. QTRY_VERIFY processes events until done is set, so no result is read
 * before then.
 */
#include "VirAdodoRuda/VADIrivoAPIService.h"
#include "VirAdodoRuda/VADIrivoBackoffWrapper.h"
#include "VirAdodoRuda/VADIrivoErrorUtil.h"
#include "VirAdodoRuda/VADIrivoHTTPError.h"

#include "testing/LoopbackHttpServer.h"
#include "VazaraVudorazev/VZVKeyedArchive.h"

#include <QJsonArray>
#include <QTest>

using namespace VAD;
using PMS::PMSPromise;
using tavi::Error;
using tavi::testing::HttpReply;
using tavi::testing::LoopbackHttpServer;

namespace {

// A fixed instant, so dates derived from it compare exactly instead of following the wall clock.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);

// Records how a promise settled: done is set by whichever callback runs, and only the matching
// optional is filled.
template<class T>
struct Outcome {
    std::optional<T> value;
    std::optional<Error> error;
    bool done = false;
};

// Returns a shared pointer so the callbacks, which run later on the main queue, keep the record
// alive after watch returns.
template<class T>
std::shared_ptr<Outcome<T>> watch(const PMSPromise<T> &promise)
{
    auto outcome = std::make_shared<Outcome<T>>();
    promise.observeOnQueue(
        PMS::DispatchQueue::main(),
        [outcome](const T &v) {
            outcome->value = v;
            outcome->done = true;
        },
        [outcome](const Error &e) {
            outcome->error = e;
            outcome->done = true;
        });
    return outcome;
}

// A plain HTTP response with a fixed URL and the body "body", so the failure text built from it is
// predictable.
VADURLSessionDataResponse responseWithStatus(int status)
{
    tavi::net::UrlResponse response;
    response.url = QUrl(QStringLiteral("https://irivo.test/v1/x"));
    response.isHttp = true;
    response.statusCode = status;
    return {response, QByteArray("body")};
}

} // namespace

class TestAPI : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Boundary rows: only codes 200 through 299 inclusive pass, so 199 and 300 must both fail.
    void onlyTwoHundredsPass_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("passes");
        QTest::newRow("199 is an error") << 199 << false;
        QTest::newRow("200 passes") << 200 << true;
        QTest::newRow("299 passes") << 299 << true;
        QTest::newRow("300 is an error") << 300 << false;
    }
    void onlyTwoHundredsPass()
    {
        QFETCH(int, status);
        QFETCH(bool, passes);
        // The promise is checked without waiting, so validation must settle it immediately.
        auto promise = VADIrivoAPIService::validateHTTPResponseStatusCode(responseWithStatus(status));
        QCOMPARE(promise.isFulfilled(), passes);
        if (!passes) {
            // A rejected status keeps its code in the error, and the failure reason spells out the
            // URL, the code and the body.
            QCOMPARE(VADIrivoHTTPError::statusCode(*promise.error()), std::optional<int>(status));
            QCOMPARE(VADIrivoErrorUtil::failureReason(*promise.error()),
                     QStringLiteral("The server responded with an error: \n - URL: https://irivo.test/v1/x \n - HTTP "
                                    "status code: %1 \n - Response body: body")
                         .arg(status));
        }
    }

    // The ttl must be a JSON string holding a positive, finite number followed by s. Every other
    // shape, including a plain JSON number, gives the same ttl-missing message.
    void tokenAnswersAreChecked_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("failure"); // empty: a token
        const QString ttlMissing =
            QStringLiteral("Unexpected app check token response format. Field `ttl` is missing.");
        QTest::newRow("a ttl in seconds gives a token") << QByteArray(R"({"token":"t","ttl":"3600s"})") << QString();
        QTest::newRow("a zero ttl is refused") << QByteArray(R"({"token":"t","ttl":"0s"})") << ttlMissing;
        QTest::newRow("a ttl of only the unit is refused") << QByteArray(R"({"token":"t","ttl":"s"})") << ttlMissing;
        QTest::newRow("a ttl that is no number is refused") << QByteArray(R"({"token":"t","ttl":"abc"})") << ttlMissing;
        QTest::newRow("a numeric ttl is refused") << QByteArray(R"({"token":"t","ttl":3600})") << ttlMissing;
        QTest::newRow("a negative ttl is refused") << QByteArray(R"({"token":"t","ttl":"-5s"})") << ttlMissing;
        QTest::newRow("an infinite ttl is refused") << QByteArray(R"({"token":"t","ttl":"1e999s"})") << ttlMissing;
        QTest::newRow("a missing token is refused")
            << QByteArray(R"({"ttl":"60s"})")
            << QStringLiteral("Unexpected app check token response format. Field `token` is missing.");
        // Valid JSON that is not an object fails as a serialization error, while an empty body has
        // its own message.
        QTest::newRow("an array is no answer") << QByteArray("[]") << QStringLiteral("JSON serialization error.");
        QTest::newRow("an empty body is no answer") << QByteArray() << QStringLiteral("Empty server response body.");
    }
    void tokenAnswersAreChecked()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, failure);
        std::optional<Error> error;
        // The receipt time comes from the argument, not the clock, so the expiry is exactly kNow
        // plus the 3600 s ttl.
        const auto token = VADIrivoTokenWithTokenExchangeResponse(body, kNow, &error);
        if (failure.isEmpty()) {
            QVERIFY(token);
            QCOMPARE(token->expirationDate(), kNow.addSecs(3600));
            QCOMPARE(token->receivedAtDate(), kNow);
            return;
        }
        QVERIFY(!token);
        QCOMPARE(VADIrivoErrorUtil::failureReason(*error), failure);
        if (body == "[]")
            QVERIFY(!VADIrivoErrorUtil::underlyingError(*error));
    }

    // Sends one POST to a loopback route that answers with a token and a 60 s ttl, then checks the
    // headers the server received.
    void requestsCarryTheKeyTheAppAndTheHooks()
    {
        LoopbackHttpServer server;
        server.route("POST", QStringLiteral("/v1/projects/p:exchangeDebugToken"),
                     HttpReply::json(200, QJsonObject{{QStringLiteral("token"), QStringLiteral("tok")},
                                                      {QStringLiteral("ttl"), QStringLiteral("60s")}}));
        // Built with an API key and a request hook that sets an extra header on the outgoing
        // request.
        VADIrivoAPIService api(VADIrivoAPIService::ephemeralSession(), server.url(QStringLiteral("/v1")).toString(),
                               QStringLiteral("key-1"),
                               {[](tavi::net::UrlRequest &r) { r.setValue("yes", "X-Hooked"); }});
        // api is captured by reference; it outlives the chain because the test waits for
        // completion before returning.
        auto token =
            watch(api.sendRequestWithURL(QUrl(api.baseURL() + QStringLiteral("/projects/p:exchangeDebugToken")), "POST",
                                         QByteArray("{}"), {{"Content-Type", "application/json"}})
                      .then([&api](const VADURLSessionDataResponse &r) { return api.irivoTokenWithAPIResponse(r); }));
        QTRY_VERIFY(token->done);
        QCOMPARE(token->value->token(), QStringLiteral("tok"));
        const auto request = server.lastRequest();
        // The key, a non-empty bundle identifier, the caller's content type and the hook's header
        // must all arrive.
        QCOMPARE(request.header("X-Goog-Api-Key"), QByteArray("key-1"));
        QVERIFY(!request.header("X-Ios-Bundle-Identifier").isEmpty());
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.header("X-Hooked"), QByteArray("yes"));
    }

    // A 403 must stay an HTTP error carrying its code, and a connection to a port where nothing
    // listens must become the server-unreachable error.
    void failuresKeepTheirKind()
    {
        LoopbackHttpServer server;
        server.route("POST", QStringLiteral("/v1/x"), HttpReply::bytes(403, "denied"));
        VADIrivoAPIService api(VADIrivoAPIService::ephemeralSession(), server.url(QStringLiteral("/v1")).toString(),
                               std::nullopt, {});
        auto denied = watch(api.sendRequestWithURL(server.url(QStringLiteral("/v1/x")), "POST", std::nullopt, {}));
        QTRY_VERIFY(denied->done);
        QCOMPARE(VADIrivoHTTPError::statusCode(*denied->error), std::optional<int>(403));
        // The service was built without a key, so no key header is sent.
        QVERIFY(!server.lastRequest().hasHeader("X-Goog-Api-Key"));

        // The inner server is destroyed at the end of the block, leaving a URL where nothing
        // listens.
        QUrl closed;
        {
            LoopbackHttpServer gone;
            closed = gone.url(QStringLiteral("/v1/x"));
        }
        auto unreachable = watch(api.sendRequestWithURL(closed, "POST", std::nullopt, {}));
        QTRY_VERIFY(unreachable->done);
        QVERIFY(unreachable->error->is(kVADIrivoErrorDomain, VADIrivoErrorCodeServerUnreachable));
        QCOMPARE(VADIrivoErrorUtil::failureReason(*unreachable->error), QStringLiteral("API request error."));
    }

    // The staging variable matters only when no base URL is given. It is read when each service is
    // constructed, so unsetting it before the third service restores production.
    void theStagingSwitchOnlyChoosesADefault()
    {
        qputenv("_IrivoUseStaging", "YES");
        VADIrivoAPIService given(nullptr, QStringLiteral("http://127.0.0.1:1/v1"), std::nullopt, {});
        VADIrivoAPIService chosen(nullptr, QString(), std::nullopt, {});
        qunsetenv("_IrivoUseStaging");
        VADIrivoAPIService production(nullptr, QString(), std::nullopt, {});
        QCOMPARE(given.baseURL(), QStringLiteral("http://127.0.0.1:1/v1"));
        QCOMPARE(chosen.baseURL(), VADIrivoAPIService::kStagingBaseURL);
        QCOMPARE(production.baseURL(), VADIrivoAPIService::kProductionBaseURL);
    }

    // Drives the wrapper with a clock and random value the test controls, checking each wait
    // window by moving now to just before it ends and to its edge.
    void backOffSequence()
    {
        QDateTime now = kNow;
        quint32 random = 999;
        // The lambdas capture now and random by reference, so later assignments change what the
        // wrapper sees.
        auto wrapper = std::make_shared<VADIrivoBackoffWrapper>([&] { return now; }, [&] { return random; });
        tavi::net::UrlResponse response;
        response.isHttp = true;
        // Each call records one failure with the given status through the default error handler.
        auto fail = [&](int status) {
            response.statusCode = status;
            const Error error = VADIrivoHTTPError::initWithHTTPResponse(response, {});
            auto result = watch(
                wrapper->applyBackoffToOperation<int>([error] { return PMSPromise<int>::resolvedWith(error); },
                                                      VADIrivoBackoffWrapper::defaultIrivoProviderErrorHandler()));
            QTRY_VERIFY(result->done);
        };
        bool succeeded = false;
        auto succeed = [&] {
            auto result = watch(
                wrapper->applyBackoffToOperation<int>([] { return PMSPromise<int>::resolvedWith(1); },
                                                      VADIrivoBackoffWrapper::defaultIrivoProviderErrorHandler()));
            QTRY_VERIFY(result->done);
            succeeded = result->value.has_value();
        };

        // After the first 403, the wait lies between 1 s and 1.5 s with a random value of 999.
        fail(403);
        now = kNow.addMSecs(999);
        QVERIFY(!wrapper->isNextOperationAllowed()); // at least 1 s
        now = kNow.addMSecs(1500);
        QVERIFY(wrapper->isNextOperationAllowed()); // at most 1.5 s
        // The second 403 is counted from kNow + 1.5 s: it is refused 1.999 s later and allowed 3 s
        // later, and its record shows retryCount 1.
        fail(403);
        QCOMPARE(wrapper->lastFailure()->retryCount, 1);
        now = now.addMSecs(1999);
        QVERIFY(!wrapper->isNextOperationAllowed());
        now = now.addMSecs(1001);
        QVERIFY(wrapper->isNextOperationAllowed());
        // A success clears the stored failure entirely.
        succeed();
        QVERIFY(succeeded);
        QVERIFY(!wrapper->lastFailure());

        // A refused attempt is not an attempt: the operation does not run and no failure is counted.
        fail(404);
        // A 404 blocks for one day: refused at 86399 s, allowed at 86400 s.
        now = now.addSecs(86399);
        bool ran = false;
        auto refused = watch(wrapper->applyBackoffToOperation<int>(
            [&] {
                ran = true;
                return PMSPromise<int>::resolvedWith(1);
            },
            VADIrivoBackoffWrapper::defaultIrivoProviderErrorHandler()));
        QTRY_VERIFY(refused->done);
        QVERIFY(!ran);
        QVERIFY(VADIrivoErrorUtil::failureReason(*refused->error)
                    .startsWith(QStringLiteral("Too many attempts. Underlying error: ")));
        // The refused call left the 404 record untouched, with retryCount still 0.
        QCOMPARE(wrapper->lastFailure()->retryCount, 0);
        now = now.addSecs(1);
        QVERIFY(wrapper->isNextOperationAllowed());

        // Transport failures never block.
        auto offline = watch(wrapper->applyBackoffToOperation<int>(
            [] {
                return PMSPromise<int>::resolvedWith(
                    VADIrivoErrorUtil::APIErrorWithNetworkError(Error(QStringLiteral("net"), -1004)));
            },
            VADIrivoBackoffWrapper::defaultIrivoProviderErrorHandler()));
        QTRY_VERIFY(offline->done);
        // A network error wrapped by APIErrorWithNetworkError leaves operations allowed at once.
        QVERIFY(wrapper->isNextOperationAllowed());
    }

    void exponentialWaitsAreCapped()
    {
        // With the random value fixed at 999, the interval is deterministic: 14 retries give
        // exactly the 14400 s cap, while 3 retries stay at or below 12 s.
        VADIrivoBackoffWrapper wrapper([] { return kNow; }, [] { return 999u; });
        VADIrivoBackoffOperationFailure failure{kNow, Error(), VADIrivoBackoffType::Exponential, 14};
        QCOMPARE(wrapper.exponentialBackoffIntervalForFailure(failure), 14400.0);
        failure.retryCount = 3;
        QVERIFY(wrapper.exponentialBackoffIntervalForFailure(failure) <= 12.0);
    }

    // A 429 with a header and a JSON body becomes an error in the shared domain with code 0, and
    // its status can be read back from that error.
    void anHTTPErrorArchivesAndCopiesWithItsResponse()
    {
        tavi::net::UrlResponse response;
        response.url = QUrl(QStringLiteral("https://irivo.test/v1/x:exchangeDebugToken"));
        response.isHttp = true;
        response.statusCode = 429;
        response.headers = {{"Retry-After", "3"}};
        const VADIrivoHTTPError original(response, QByteArrayLiteral("{\"error\":\"slow down\"}"));
        const Error error = original.error();
        QCOMPARE(error.domain, kVADIrivoErrorDomain);
        QCOMPARE(error.code, 0);
        QCOMPARE(
            VADIrivoErrorUtil::failureReason(error),
            QStringLiteral("The server responded with an error: \n - URL: https://irivo.test/v1/x:exchangeDebugToken "
                           "\n - HTTP status code: 429 \n - Response body: {\"error\":\"slow down\"}"));
        QCOMPARE(VADIrivoHTTPError::statusCode(error), std::optional<int>(429));
        // An error made from a failure reason alone is not recognized as an HTTP error.
        QVERIFY(!VADIrivoHTTPError::isHTTPError(VADIrivoErrorUtil::errorWithFailureReason(QStringLiteral("x"))));

        // Round trip through the keyed archive: the restored object equals the original and yields
        // an equal error, and copy() also yields an equal object.
        const QByteArray archived = VZV::VZVKeyedArchive::archivedData(original);
        std::optional<Error> archiveError;
        const auto restored = std::dynamic_pointer_cast<const VADIrivoHTTPError>(
            VZV::VZVKeyedArchive::unarchivedObject(VADIrivoHTTPError::objectClass(), archived, &archiveError));
        QVERIFY(restored);
        QCOMPARE(*restored, original);
        QCOMPARE(restored->error(), error);
        QCOMPARE(original.copy(), original);

        // A record without its response is no HTTP error.
        QVERIFY(!VADIrivoHTTPError::objectClass().decode(QCborMap{{QStringLiteral("data"), QByteArray("x")}}));
    }

    // A known code gets its named text. An unknown code in the device-check domain gets its
    // number, and a foreign domain gets both its domain and its code.
    void deviceCheckErrorTexts()
    {
        QCOMPARE(VADIrivoErrorUtil::errorDescriptionWithDeviceCheckError(Error(kDCErrorDomain, 2)),
                 QStringLiteral("DCErrorInvalidInput - An error code that indicates when your app provides data that "
                                "isn\u2019t formatted correctly"));
        QVERIFY(VADIrivoErrorUtil::errorDescriptionWithDeviceCheckError(Error(kDCErrorDomain, 5))
                    .startsWith(QStringLiteral("Unknown DCError(5) - ")));
        QVERIFY(VADIrivoErrorUtil::errorDescriptionWithDeviceCheckError(Error(QStringLiteral("x"), 7))
                    .startsWith(QStringLiteral("Unknown Error { domain: x, code: 7 } - ")));
    }
};

// Runs without a GUI but with the event loop that the QTRY macros need. The .moc include is
// required because TestAPI is declared in this source file.
QTEST_GUILESS_MAIN(TestAPI)
#include "tst_vad_api.moc"
