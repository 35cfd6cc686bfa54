/*
 * Exercises UrlSession end to end against loopback HTTP and HTTPS servers, watching every task
 * through a RecordingDelegate that counts completions and records bodies, chunks, redirects,
 * responses and challenges. Fixture builds a session around that delegate, run creates and resumes
 * a data task, and waitForCompletion polls the delegate's cumulative completion count. Delegate
 * hooks receive an answer callable and either call it at once or defer it through later, so the
 * tests check that the session really waits for answers given after the hook returns. The cases
 * cover resuming, status codes, outgoing headers, chunked bodies, redirect rules, timeouts,
 * cancellation, TLS and HTTP auth challenges, download and upload tasks, invalidation, cookies,
 * completion-handler tasks and data URLs.
 */
#include "KVSSessionFetcher/KVSSessionCookieStorage.h"
#include "KVSSessionFetcher/UrlError.h"
#include "KVSSessionFetcher/UrlSession.h"
#include "RecordingDelegate.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/LoopbackTls.h"
#include "testing/Wait.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace std::chrono_literals;
using namespace tavi::net;
using tavi::testing::HttpReply;
using tavi::testing::LoopbackHttpServer;
using tavi::testing::waitUntil;

namespace {

// The delegate is declared before the session so it is already built when the session constructor
// receives it.
struct Fixture {
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<UrlSession> session;

    // Defaults to an ephemeral configuration; the TLS and cookie tests pass their own.
    explicit Fixture(UrlSessionConfiguration configuration = UrlSessionConfiguration::ephemeral())
        : session(UrlSession::create(std::move(configuration), delegate))
    {
    }

    std::shared_ptr<UrlSessionTask> run(const UrlRequest &request)
    {
        // The task is returned so callers can inspect its state and response after completion.
        auto task = session->dataTask(request);
        task->resume();
        return task;
    }
    // The count is cumulative for the fixture, so a second task on the same fixture waits for 2,
    // not 1.
    bool waitForCompletion(int count = 1)
    {
        return waitUntil([this, count] { return delegate->completions >= count; });
    }
};

// Later, from the event loop: how an answer looks when a caller's callback gives it.
template<typename F>
void later(F f)
{
    // A zero-delay single shot on the application runs only once control returns to the event
    // loop, so the answer comes after the delegate callback has returned.
    QTimer::singleShot(0, qApp, std::move(f));
}

UrlRequest get(const QUrl &url)
{
    // Used for every request here; tests needing another method set httpMethod on the result.
    return UrlRequest(url);
}

} // namespace

class TestUrlSession : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aTaskSendsNothingUntilResumed()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/a"), HttpReply::bytes(200, "a"));
        server.route("GET", QStringLiteral("/b"), HttpReply::bytes(200, "b"));
        Fixture f;
        // This task is created but never resumed, so the server must see only the request for /b.
        auto idle = f.session->dataTask(get(server.url(QStringLiteral("/a"))));
        auto running = f.run(get(server.url(QStringLiteral("/b"))));
        QVERIFY(f.waitForCompletion());
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(server.lastRequest().path, QStringLiteral("/b"));
        QCOMPARE(idle->state(), UrlSessionTask::State::Suspended);
        QCOMPARE(running->state(), UrlSessionTask::State::Completed);
    }

    // Each status is an ordinary HTTP answer that must complete with its body and no error.
    void anErrorStatusCompletesWithoutError_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("a 404 is an answer, not a failure") << 404;
        QTest::newRow("a 500 is an answer, not a failure") << 500;
        QTest::newRow("a 503 is an answer, not a failure") << 503;
        QTest::newRow("a 400 is an answer, not a failure") << 400;
    }
    void anErrorStatusCompletesWithoutError()
    {
        QFETCH(int, status);
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/x"), HttpReply::bytes(status, "why"));
        Fixture f;
        auto task = f.run(get(server.url(QStringLiteral("/x"))));
        QVERIFY(f.waitForCompletion());
        QVERIFY(!f.delegate->error);
        QCOMPARE(task->response()->statusCode, status);
        QCOMPARE(f.delegate->body, QByteArray("why"));
    }

    void onlyTheUnavoidableHeadersGoOut()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/h"), HttpReply::empty(204));
        Fixture f(UrlSessionConfiguration::ephemeral());
        UrlRequest request = get(server.url(QStringLiteral("/h")));
        // setValue takes the value first and the header name second.
        request.setValue("tests", "X-Probe");
        f.run(request);
        QVERIFY(f.waitForCompletion());
        // Qt insists on these five; no cache, cookie or credential header of its own joins them.
        const QStringList expected{QStringLiteral("accept-encoding"), QStringLiteral("accept-language"),
                                   QStringLiteral("connection"),      QStringLiteral("host"),
                                   QStringLiteral("user-agent"),      QStringLiteral("x-probe")};
        // The exact comparison fails on any extra header, so a cache, cookie or credential header
        // added by the stack would be caught.
        QCOMPARE(server.lastRequest().headerNames(), expected);
        QCOMPARE(server.lastRequest().header("X-Probe"), QByteArray("tests"));
    }

    void aChunkedBodyArrivesPieceByPiece()
    {
        Fixture f;
        // Each piece leaves the server only once the client has handed on the one before,
        // so however slow the machine, no two can arrive in one read.
        const auto seen = [&f](qsizetype chunks) {
            return [&f, chunks] { return f.delegate->chunks.size() >= chunks; };
        };
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/c"),
                     HttpReply::chunked(200, {{0ms, "one,"}, {0ms, "two,", seen(1)}, {0ms, "three", seen(2)}}));
        f.run(get(server.url(QStringLiteral("/c"))));
        QVERIFY(f.waitForCompletion());
        QVERIFY(!f.delegate->error);
        QCOMPARE(f.delegate->body, QByteArray("one,two,three"));
        // At least three, since a piece may still be split over several reads but two pieces can
        // never be merged.
        QVERIFY(f.delegate->chunks.size() >= 3);
    }

    void aRedirectWaitsForTheDelegate()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/old"), HttpReply::empty(302).withHeader("Location", "/new?x=1"));
        server.route("GET", QStringLiteral("/new"), HttpReply::bytes(200, "moved"));
        Fixture f;
        // The answer is deferred to the event loop, so the session must hold the redirect until
        // the delegate calls back.
        f.delegate->onRedirect = [](const UrlResponse &, const UrlRequest &proposed, RedirectAnswer answer) {
            later([proposed, answer] { answer(proposed); });
        };
        auto task = f.run(get(server.url(QStringLiteral("/old"))));
        QVERIFY(f.waitForCompletion());
        QCOMPARE(f.delegate->redirects.size(), 1);
        QCOMPARE(f.delegate->redirects[0].statusCode, 302);
        // The relative Location, including its query, is resolved against the server URL.
        QCOMPARE(f.delegate->proposedRequests[0].url, server.url(QStringLiteral("/new?x=1")));
        QCOMPARE(f.delegate->body, QByteArray("moved"));
        // After following, the task's current request reflects the redirect target.
        QCOMPARE(task->currentRequest().url, server.url(QStringLiteral("/new?x=1")));
        QCOMPARE(task->response()->statusCode, 200);
    }

    void aRefusedRedirectIsTheAnswer()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/old"), HttpReply::bytes(301, "see new").withHeader("Location", "/new"));
        Fixture f;
        // Answering with no request refuses the redirect; the 301 itself, with its body, becomes
        // the final response and no second request is sent.
        f.delegate->onRedirect = [](const UrlResponse &, const UrlRequest &, RedirectAnswer answer) {
            answer(std::nullopt);
        };
        auto task = f.run(get(server.url(QStringLiteral("/old"))));
        QVERIFY(f.waitForCompletion());
        QVERIFY(!f.delegate->error);
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(task->response()->statusCode, 301);
        QCOMPARE(f.delegate->body, QByteArray("see new"));
    }

    void aRedirectToAnotherOriginCarriesNoCredentials_data()
    {
        QTest::addColumn<bool>("sameOrigin");
        QTest::newRow("the same server keeps them") << true;
        // The other server listens on a different port, which makes it another origin even on the
        // same host.
        QTest::newRow("another port is another origin") << false;
    }
    void aRedirectToAnotherOriginCarriesNoCredentials()
    {
        QFETCH(bool, sameOrigin);
        LoopbackHttpServer origin;
        LoopbackHttpServer other;
        LoopbackHttpServer &target = sameOrigin ? origin : other;
        origin.route("GET", QStringLiteral("/old"),
                     HttpReply::empty(307).withHeader("Location", target.url(QStringLiteral("/new")).toEncoded()));
        target.route("GET", QStringLiteral("/new"), HttpReply::bytes(200, "ok"));
        Fixture f;
        UrlRequest request = get(origin.url(QStringLiteral("/old")));
        request.setValue("Bearer secret", "Authorization");
        request.setValue("a=1", "Cookie");
        f.run(request);
        QVERIFY(f.waitForCompletion());
        QCOMPARE(target.lastRequest().path, QStringLiteral("/new"));
        // Both Authorization and Cookie are kept for the same origin and dropped for another.
        QCOMPARE(target.lastRequest().hasHeader("Authorization"), sameOrigin);
        QCOMPARE(target.lastRequest().hasHeader("Cookie"), sameOrigin);
    }

    void theProposedRedirectFollowsTheMethodRules_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("proposedMethod");
        QTest::addColumn<bool>("keepsBody");
        // 301, 302 and 303 turn a POST into a GET without body, 307 and 308 keep method and body,
        // and a PUT stays a PUT on 302.
        QTest::newRow("303 turns a POST into a GET without body")
            << 303 << QByteArray("POST") << QByteArray("GET") << false;
        QTest::newRow("302 turns a POST into a GET without body")
            << 302 << QByteArray("POST") << QByteArray("GET") << false;
        QTest::newRow("301 turns a POST into a GET without body")
            << 301 << QByteArray("POST") << QByteArray("GET") << false;
        QTest::newRow("307 keeps the POST and its body") << 307 << QByteArray("POST") << QByteArray("POST") << true;
        QTest::newRow("308 keeps the PUT and its body") << 308 << QByteArray("PUT") << QByteArray("PUT") << true;
        QTest::newRow("302 keeps a PUT") << 302 << QByteArray("PUT") << QByteArray("PUT") << true;
    }
    void theProposedRedirectFollowsTheMethodRules()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, proposedMethod);
        QFETCH(bool, keepsBody);
        LoopbackHttpServer server;
        server.route(method, QStringLiteral("/old"), HttpReply::empty(status).withHeader("Location", "/new"));
        // The target is routed only for the expected method, so a request with the wrong method
        // would not be answered.
        server.route(proposedMethod, QStringLiteral("/new"), HttpReply::bytes(200, "ok"));
        Fixture f;
        UrlRequest request = get(server.url(QStringLiteral("/old")));
        request.httpMethod = method;
        request.httpBody = QByteArray("payload");
        // A Content-Type is set so the body has a declared type.
        request.setValue("text/plain", "Content-Type");
        f.run(request);
        QVERIFY(f.waitForCompletion());
        QVERIFY(!f.delegate->error);
        QCOMPARE(server.requestCount(), 2);
        QCOMPARE(server.lastRequest().method, proposedMethod);
        QCOMPARE(server.lastRequest().body, keepsBody ? QByteArray("payload") : QByteArray());
    }

    void endlessRedirectsEndWithTooManyRedirects()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/loop"), HttpReply::empty(302).withHeader("Location", "/loop"));
        Fixture f;
        f.run(get(server.url(QStringLiteral("/loop"))));
        QVERIFY(f.waitForCompletion());
        QVERIFY(f.delegate->error);
        QCOMPARE(f.delegate->error->code, qint64(kUrlErrorHTTPTooManyRedirects));
        // The original request plus kMaximumRedirects followed ones reach the server before the
        // task fails.
        QCOMPARE(server.requestCount(), UrlSessionTask::kMaximumRedirects + 1);
    }

    void theBodyWaitsForTheResponseAnswer()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/b"), HttpReply::bytes(200, "held back"));
        Fixture f;
        ResponseAnswer pending;
        // Storing the answer without calling it leaves the response undecided.
        f.delegate->onResponse = [&pending](const UrlResponse &, ResponseAnswer answer) {
            pending = std::move(answer);
        };
        auto task = f.run(get(server.url(QStringLiteral("/b"))));
        QVERIFY(waitUntil([&] { return bool(pending); }));
        QVERIFY(server.waitForRequests(1));
        // Once the server has sent its whole reply, pumping events gives any premature delivery a
        // chance to show up in the checks below.
        QVERIFY(waitUntil([&] { return server.replyFinished(0); }));
        QCoreApplication::processEvents();
        QVERIFY(f.delegate->body.isEmpty());
        QCOMPARE(f.delegate->completions, 0);
        // Only after Allow may the body be delivered and the task completed.
        pending(ResponseDisposition::Allow);
        QVERIFY(f.waitForCompletion());
        QCOMPARE(f.delegate->body, QByteArray("held back"));
    }

    void cancellingTheResponseCancelsTheTask()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/b"), HttpReply::bytes(200, "unwanted"));
        Fixture f;
        f.delegate->onResponse = [](const UrlResponse &, ResponseAnswer answer) {
            // Cancelling at the response stage fails the task as cancelled and delivers none of
            // the body.
            answer(ResponseDisposition::Cancel);
        };
        f.run(get(server.url(QStringLiteral("/b"))));
        QVERIFY(f.waitForCompletion());
        QCOMPARE(f.delegate->error->code, qint64(kUrlErrorCancelled));
        QVERIFY(f.delegate->body.isEmpty());
    }

    void transportFailuresKeepTheirCodes_data()
    {
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<double>("timeout");
        QTest::addColumn<qint64>("code");
        // The drop and close rows get a 5-second timeout so the timeout cannot fire first; the
        // stall row's 0.2 seconds must give timed out, not cancelled.
        QTest::newRow("a reply dropped mid-body is a lost connection")
            << HttpReply::dropMidBody(200, QByteArray(1000, 'x'), 10) << 5.0 << qint64(kUrlErrorNetworkConnectionLost);
        QTest::newRow("a connection closed without a reply is a lost connection")
            << HttpReply::closeWithoutReply() << 5.0 << qint64(kUrlErrorNetworkConnectionLost);
        QTest::newRow("a server that goes quiet times out, not cancels")
            << HttpReply::stall() << 0.2 << qint64(kUrlErrorTimedOut);
    }
    void transportFailuresKeepTheirCodes()
    {
        QFETCH(HttpReply, reply);
        QFETCH(double, timeout);
        QFETCH(qint64, code);
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/f"), reply);
        Fixture f;
        UrlRequest request = get(server.url(QStringLiteral("/f")));
        request.timeoutInterval = timeout;
        f.run(request);
        QVERIFY(f.waitForCompletion());
        QVERIFY(f.delegate->error);
        // Transport errors keep the NSURL error domain and a distinct code for each cause.
        QCOMPARE(f.delegate->error->domain, kNSURLErrorDomain);
        QCOMPARE(f.delegate->error->code, code);
    }

    void aSlowButSteadyReplyDoesNotTimeOut()
    {
        LoopbackHttpServer server;
        QList<HttpReply::Piece> pieces;
        // Eight pieces 150 ms apart take about 1.2 s in all, longer than the 0.5 s timeout but
        // with every gap well below it.
        for (int i = 0; i < 8; ++i) {
            pieces.append({150ms, "."});
        }
        server.route("GET", QStringLiteral("/slow"), HttpReply::chunked(200, pieces));
        Fixture f;
        UrlRequest request = get(server.url(QStringLiteral("/slow")));
        request.timeoutInterval = 0.5; // shorter than the whole reply, well above any pause
        f.run(request);
        // Finishing without error shows the timeout measures quiet time between data, not the
        // whole reply.
        QVERIFY(f.waitForCompletion());
        QVERIFY(!f.delegate->error);
        QCOMPARE(f.delegate->body, QByteArray("........"));
    }

    void cancelEndsWithCancelled()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/s"), HttpReply::stall());
        Fixture f;
        auto task = f.run(get(server.url(QStringLiteral("/s"))));
        QVERIFY(server.waitForRequests(1));
        task->cancel();
        // Cancel never completes synchronously; the completion comes later from the event loop.
        QCOMPARE(f.delegate->completions, 0); // never inside the call
        QVERIFY(f.waitForCompletion());
        QCOMPARE(f.delegate->error->code, qint64(kUrlErrorCancelled));
        // A task cancelled before it was ever resumed still completes, bringing the count to 2,
        // but sends nothing, so the server still counts 1 request.
        auto never = f.session->dataTask(get(server.url(QStringLiteral("/s"))));
        never->cancel();
        QVERIFY(f.waitForCompletion(2));
        QCOMPARE(server.requestCount(), 1);
    }

    void aTrustedCertificateRaisesNoChallenge()
    {
        LoopbackHttpServer server(tavi::testing::loopbackServerTls());
        server.route("GET", QStringLiteral("/t"), HttpReply::bytes(200, "secure"));
        UrlSessionConfiguration configuration;
        // The client trusts the test CA that signed the server certificate, so no challenge is
        // needed.
        configuration.sslConfiguration = tavi::testing::clientTlsTrustingTestCa();
        Fixture f(configuration);
        f.run(get(server.url(QStringLiteral("/t"))));
        QVERIFY(f.waitForCompletion());
        QVERIFY2(!f.delegate->error,
                 qPrintable(f.delegate->error ? f.delegate->error->localizedDescription() : QString()));
        QVERIFY(f.delegate->challenges.isEmpty());
        QCOMPARE(f.delegate->body, QByteArray("secure"));
    }

    void anUntrustedCertificateIsAChallenge_data()
    {
        QTest::addColumn<int>("disposition");
        QTest::addColumn<bool>("answerLater");
        // A code of 0 means the fetch is expected to succeed.
        QTest::addColumn<qint64>("code"); // 0: fetched
        QTest::newRow("accepted at once, the fetch goes on")
            << int(ChallengeDisposition::UseCredential) << false << qint64(0);
        QTest::newRow("accepted later, the request is sent again")
            << int(ChallengeDisposition::UseCredential) << true << qint64(0);
        QTest::newRow("default handling refuses the certificate")
            << int(ChallengeDisposition::PerformDefaultHandling) << false
            << qint64(kUrlErrorServerCertificateUntrusted);
        QTest::newRow("a later refusal as well")
            << int(ChallengeDisposition::PerformDefaultHandling) << true << qint64(kUrlErrorServerCertificateUntrusted);
        QTest::newRow("cancel is a cancellation")
            << int(ChallengeDisposition::CancelAuthenticationChallenge) << false << qint64(kUrlErrorCancelled);
    }
    void anUntrustedCertificateIsAChallenge()
    {
        QFETCH(int, disposition);
        QFETCH(bool, answerLater);
        QFETCH(qint64, code);
        LoopbackHttpServer server(tavi::testing::loopbackServerTls());
        server.route("GET", QStringLiteral("/t"), HttpReply::bytes(200, "secure"));
        Fixture f;
        // UseCredential comes with a trust credential; the other dispositions answer with none.
        f.delegate->onChallenge = [&](const AuthenticationChallenge &, ChallengeAnswer answer) {
            const auto d = static_cast<ChallengeDisposition>(disposition);
            const auto credential =
                d == ChallengeDisposition::UseCredential ? std::optional(UrlCredential::forTrust()) : std::nullopt;
            if (answerLater) {
                // Deferring the answer checks that the session waits for a late decision on the
                // certificate.
                later([answer, d, credential] { answer(d, credential); });
            } else {
                answer(d, credential);
            }
        };
        f.run(get(server.url(QStringLiteral("/t"))));
        QVERIFY(f.waitForCompletion());
        QCOMPARE(f.delegate->challenges.size(), 1);
        const AuthenticationChallenge &challenge = f.delegate->challenges.first();
        QCOMPARE(challenge.protectionSpace.authenticationMethod, kAuthenticationMethodServerTrust);
        QVERIFY(challenge.serverTrust);
        QVERIFY(!challenge.serverTrust->chain.isEmpty());
        // The trust in the challenge must not evaluate as trusted on its own, otherwise no
        // challenge would have been raised.
        QVERIFY(!challenge.serverTrust->evaluate());
        if (code == 0) {
            QVERIFY2(!f.delegate->error, qPrintable(f.delegate->error->localizedDescription()));
            QCOMPARE(f.delegate->body, QByteArray("secure"));
        } else {
            QVERIFY(f.delegate->error);
            QCOMPARE(f.delegate->error->code, code);
        }
    }

    void aBasicChallengeIsAnsweredWithACredential()
    {
        LoopbackHttpServer server;
        // The route answers 401 with a Basic challenge until it sees the expected credential.
        server.route("GET", QStringLiteral("/p"), [](const tavi::testing::HttpRequest &request) {
            if (request.header("Authorization") == "Basic " + QByteArray("ann:secret").toBase64()) {
                return HttpReply::bytes(200, "welcome");
            }
            return HttpReply::bytes(401, "who are you").withHeader("WWW-Authenticate", R"(Basic realm="staff")");
        });
        Fixture f;
        f.delegate->onChallenge = [](const AuthenticationChallenge &challenge, ChallengeAnswer answer) {
            // The first attempt, with no previous failures, sends a wrong password, so the session
            // must raise a second challenge whose failure count is 1.
            const QString password =
                challenge.previousFailureCount == 0 ? QStringLiteral("wrong") : QStringLiteral("secret");
            later([answer, password] {
                answer(ChallengeDisposition::UseCredential, UrlCredential{QStringLiteral("ann"), password});
            });
        };
        f.run(get(server.url(QStringLiteral("/p"))));
        QVERIFY(f.waitForCompletion());
        QVERIFY(!f.delegate->error);
        QCOMPARE(f.delegate->body, QByteArray("welcome"));
        QCOMPARE(f.delegate->challenges.size(), 2);
        QCOMPARE(f.delegate->challenges[0].protectionSpace.realm, QStringLiteral("staff"));
        QCOMPARE(f.delegate->challenges[0].protectionSpace.authenticationMethod, kAuthenticationMethodHTTPBasic);
        QCOMPARE(f.delegate->challenges[0].previousFailureCount, 0);
        QCOMPARE(f.delegate->challenges[1].previousFailureCount, 1);
    }

    void aDigestChallengeIsAnsweredThroughQt()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/d"), [](const tavi::testing::HttpRequest &request) {
            // The check accepts any Digest header with the right user name; computing the digest
            // itself is left to Qt.
            if (request.header("Authorization").startsWith("Digest ") &&
                request.header("Authorization").contains("username=\"ann\"")) {
                return HttpReply::bytes(200, "digested");
            }
            return HttpReply::bytes(401, "no").withHeader(
                "WWW-Authenticate", R"(Digest realm="r", nonce="abc123", qop="auth", algorithm=MD5)");
        });
        Fixture f;
        // The answer is immediate; only Qt's digest handling turns the credential into the
        // Authorization header.
        f.delegate->onChallenge = [](const AuthenticationChallenge &, ChallengeAnswer answer) {
            answer(ChallengeDisposition::UseCredential, UrlCredential{QStringLiteral("ann"), QStringLiteral("pw")});
        };
        f.run(get(server.url(QStringLiteral("/d"))));
        QVERIFY(f.waitForCompletion());
        QVERIFY(!f.delegate->error);
        QCOMPARE(f.delegate->body, QByteArray("digested"));
        QCOMPARE(f.delegate->challenges.size(), 1);
        QCOMPARE(f.delegate->challenges[0].protectionSpace.authenticationMethod, kAuthenticationMethodHTTPDigest);
    }

    void aChallengeWithoutCredentialDeliversTheRefusal_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("header");
        // With no onChallenge hook set, the refusal's status and body complete the task without an
        // error.
        QTest::newRow("401 from the server") << 401 << QByteArray("WWW-Authenticate");
        // Only Qt's proxy path raises a proxy challenge.
        QTest::newRow("407 from a server on a direct connection") << 407 << QByteArray("Proxy-Authenticate");
    }
    void aChallengeWithoutCredentialDeliversTheRefusal()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, header);
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/p"),
                     HttpReply::bytes(status, "denied").withHeader(header, R"(Basic realm="r")"));
        Fixture f;
        auto task = f.run(get(server.url(QStringLiteral("/p"))));
        QVERIFY(f.waitForCompletion());
        QVERIFY(!f.delegate->error);
        // Only the 401 raises a challenge; a 407 on a direct connection is delivered as a plain
        // response.
        QCOMPARE(f.delegate->challenges.size(), status == 401 ? 1 : 0);
        QCOMPARE(task->response()->statusCode, status);
        QCOMPARE(f.delegate->body, QByteArray("denied"));
    }

    void aDownloadLandsInATemporaryFile()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/file"), HttpReply::bytes(200, QByteArray(5000, 'd')));
        QTemporaryDir dir;
        Fixture f;
        QString seenAt;
        const QString kept = dir.filePath(QStringLiteral("kept"));
        // Renaming inside the callback moves the temporary file out of the session's hands, so it
        // survives.
        f.delegate->onDownloaded = [&](const QString &location) {
            seenAt = location;
            QVERIFY(QFile::rename(location, kept));
        };
        auto task = f.session->downloadTask(get(server.url(QStringLiteral("/file"))));
        task->resume();
        QVERIFY(f.waitForCompletion());
        QVERIFY(!f.delegate->error);
        // bytesWritten reports the full 5000 bytes written to the temporary file.
        QCOMPARE(f.delegate->bytesWritten, 5000);
        QVERIFY(!seenAt.isEmpty());
        QFile file(kept);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray(5000, 'd'));

        // Not moved away: the temporary file goes.
        f.delegate->onDownloaded = [&](const QString &location) { seenAt = location; };
        f.session->downloadTask(get(server.url(QStringLiteral("/file"))))->resume();
        QVERIFY(f.waitForCompletion(2));
        QVERIFY(!QFile::exists(seenAt));
    }

    void anUploadReportsWhatItSent()
    {
        LoopbackHttpServer server;
        server.route("PUT", QStringLiteral("/up"), HttpReply::empty(201));
        Fixture f;
        UrlRequest request = get(server.url(QStringLiteral("/up")));
        request.httpMethod = "PUT";
        // The body is given to the upload task rather than set on the request.
        auto task = f.session->uploadTask(request, QByteArray(3000, 'u'));
        task->resume();
        QVERIFY(f.waitForCompletion());
        QVERIFY(!f.delegate->error);
        QCOMPARE(server.lastRequest().body, QByteArray(3000, 'u'));
        // Both the delegate and the task report the full 3000 bytes as sent.
        QCOMPARE(f.delegate->bytesSent, 3000);
        QCOMPARE(task->countOfBytesSent(), 3000);
    }

    void invalidationWaitsForRunningTasks()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/s"), HttpReply::stall());
        Fixture f;
        auto task = f.run(get(server.url(QStringLiteral("/s"))));
        QVERIFY(server.waitForRequests(1));
        std::optional<UrlSession::Tasks> listed;
        // getTasks answers asynchronously, hence the wait for the listing to arrive.
        f.session->getTasks([&](UrlSession::Tasks tasks) { listed = tasks; });
        QVERIFY(waitUntil([&] { return listed.has_value(); }));
        QCOMPARE(listed->dataTasks.size(), 1);

        // After this call the session refuses new tasks by returning null, but lets the running
        // one go on.
        f.session->finishTasksAndInvalidate();
        QVERIFY(f.session->dataTask(get(server.url(QStringLiteral("/s")))) == nullptr);
        QCoreApplication::processEvents();
        // Invalidation must wait until the stalled task has finished.
        QCOMPARE(f.delegate->invalidations, 0);
        // Answering the held first request lets the last task complete, after which the session
        // invalidates.
        QVERIFY(server.respond(0, HttpReply::bytes(200, "late")));
        QVERIFY(waitUntil([&] { return f.delegate->invalidations == 1; }));
        QCOMPARE(f.delegate->completions, 1);
        // Once invalid, the session no longer holds the delegate.
        QVERIFY(!f.session->delegate()); // let go of the delegate once invalid
    }

    void cookiesGoThroughTheStorage()
    {
        LoopbackHttpServer server;
        // The second cookie names a foreign domain and must be rejected by the storage.
        server.route("GET", QStringLiteral("/set"),
                     HttpReply::empty(200)
                         .withHeader("Set-Cookie", "sid=abc; Path=/")
                         .withHeader("Set-Cookie", "evil=1; Domain=example.com; Path=/"));
        server.route("GET", QStringLiteral("/read"), HttpReply::empty(200));
        UrlSessionConfiguration configuration;
        configuration.cookieStorage = std::make_shared<KVSSessionCookieStorage>();
        Fixture f(configuration);
        f.run(get(server.url(QStringLiteral("/set"))));
        QVERIFY(f.waitForCompletion());
        const auto stored = configuration.cookieStorage->cookies();
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored[0].name(), QByteArray("sid"));
        // A cookie without a Domain attribute is stored for the host that set it.
        QCOMPARE(stored[0].domain(), QStringLiteral("127.0.0.1"));
        f.run(get(server.url(QStringLiteral("/read"))));
        QVERIFY(f.waitForCompletion(2));
        // The stored cookie is sent back on the next request to the same host.
        QCOMPARE(server.lastRequest().header("Cookie"), QByteArray("sid=abc"));
    }

    void aCompletionHandlerTaskBypassesTheDelegate()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/old"), HttpReply::empty(302).withHeader("Location", "/new"));
        server.route("GET", QStringLiteral("/new"), HttpReply::bytes(404, "gone"));
        Fixture f;
        std::optional<QByteArray> data;
        std::optional<UrlResponse> response;
        int calls = 0;
        // A task with a completion handler sends its response, body and completion to the handler
        // instead of the delegate.
        auto task = f.session->dataTask(
            get(server.url(QStringLiteral("/old"))),
            [&](std::optional<QByteArray> d, std::optional<UrlResponse> r, std::optional<tavi::Error> e) {
                ++calls;
                data = d;
                response = r;
                // A 404 still counts as an answer, so the handler gets no error.
                QVERIFY(!e);
            });
        task->resume();
        QVERIFY(waitUntil([&] { return calls == 1; }));
        QCOMPARE(data, QByteArray("gone"));
        QCOMPARE(response->statusCode, 404);
        // Redirect decisions still go through the delegate even for handler tasks.
        QCOMPARE(f.delegate->redirects.size(), 1); // the delegate still decides redirects
        QVERIFY(f.delegate->responses.isEmpty());
        QVERIFY(f.delegate->body.isEmpty());
        QCOMPARE(f.delegate->completions, 0);
    }

    void aDataUrlIsAnswered()
    {
        Fixture f;
        // A data URL is answered without any server.
        auto task = f.run(get(QUrl(QStringLiteral("data:text/plain,hello"))));
        QVERIFY(f.waitForCompletion());
        QVERIFY(!f.delegate->error);
        QCOMPARE(f.delegate->body, QByteArray("hello"));
        // The response for a data URL is not an HTTP response.
        QVERIFY(!task->response()->isHttp);
    }
};

// Runs the tests under a QCoreApplication event loop, which the deferred answers and the loopback
// servers rely on.
QTEST_GUILESS_MAIN(TestUrlSession)
#include "tst_url_session.moc"
