/*
 * Tests how KVSSessionFetcher handles redirects, authentication challenges, server trust,
 * downloads, body streams, metrics, caching and response dispositions. Most tests run a real fetch
 * against one or two LoopbackHttpServer instances, where the second server stands for another
 * origin, and judge the Outcome that the completion handler filled. A few tests call the fetcher's
 * session-delegate methods directly with hand-built responses and challenges, to pin one decision
 * without a round trip. The proxy test changes the application-wide proxy and puts the old one
 * back through a scope guard.
 */
#include "FetcherTestSupport.h"
#include "KVSSessionFetcher/KVSSessionFetcher.h"
#include "KVSSessionFetcher/HttpAuthorization.h"
#include "KVSSessionFetcher/KVSSessionFetcherService.h"
#include "KVSSessionFetcher/UrlError.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/LoopbackTls.h"

#include <QBuffer>
#include <QFile>
#include <QNetworkCookie>
#include <QNetworkProxy>
#include <QTemporaryDir>
#include <QTest>

using namespace tavi::net;
using tavi::testing::HttpReply;
using tavi::testing::LoopbackHttpServer;
using tavi::testing::waitUntil;

// Registers ChallengeDisposition as a meta type so that it can be a column in the QTest data rows
// of challengesWithoutABlock.
Q_DECLARE_METATYPE(tavi::net::ChallengeDisposition)

namespace {

// Reads the whole file, giving an empty array when it cannot be opened. A file that was never
// written therefore compares equal to an empty body.
QByteArray fileContents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Puts known contents at path so that a test can tell afterwards whether a download replaced them.
void writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
}

} // namespace

class TestFetcherCallbacks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row gives the original request URL, the redirect target and the URL the fetcher will
    // follow. An https original forces the target onto https, keeping its host, path and query. An
    // http original lets an https target stand, and schemes are compared without regard to case. A
    // schemeless original also makes the target https. An empty redirect keeps the original, and
    // an empty original takes the redirect exactly as given, even over http.
    void aRedirectNeverLeavesHttps_data()
    {
        QTest::addColumn<QString>("original");
        QTest::addColumn<QString>("redirect");
        QTest::addColumn<QString>("followed");
        QTest::newRow("https to http is followed over https") << "https://a.test/x"
                                                              << "http://b.test/y?q=1"
                                                              << "https://b.test/y?q=1";
        QTest::newRow("http to https is followed as it is") << "http://a.test/x"
                                                            << "https://b.test/y"
                                                            << "https://b.test/y";
        QTest::newRow("the same scheme in another case is followed") << "HTTPS://a.test/x"
                                                                     << "https://b.test/y"
                                                                     << "https://b.test/y";
        QTest::newRow("without an original scheme the redirect is made https") << "//a.test/x"
                                                                               << "http://b.test/y"
                                                                               << "https://b.test/y";
        QTest::newRow("no redirect keeps the original") << "https://a.test/x"
                                                        << ""
                                                        << "https://a.test/x";
        QTest::newRow("no original takes the redirect") << ""
                                                        << "http://b.test/y"
                                                        << "http://b.test/y";
    }
    void aRedirectNeverLeavesHttps()
    {
        QFETCH(QString, original);
        QFETCH(QString, redirect);
        QFETCH(QString, followed);
        // A static call with no network, so each row checks the rule alone.
        QCOMPARE(KVSSessionFetcher::redirectURLWithOriginalRequestURL(QUrl(original), QUrl(redirect)), QUrl(followed));
    }

    void credentialsFollowARedirectOnlyWithinTheOrigin_data()
    {
        QTest::addColumn<bool>("sameOrigin");
        QTest::newRow("a redirect on the same server keeps the authorization") << true;
        QTest::newRow("a redirect to another server drops it") << false;
    }
    // The Authorization header here is a plain request value, not a credential. It is sent again
    // only when the 302 stays on the same server, while X-Trace, an ordinary header, follows to
    // either server.
    void credentialsFollowARedirectOnlyWithinTheOrigin()
    {
        QFETCH(bool, sameOrigin);
        LoopbackHttpServer origin;
        LoopbackHttpServer other;
        const QUrl target = sameOrigin ? origin.url(QStringLiteral("/new")) : other.url(QStringLiteral("/new"));
        // The Location is an absolute URL of whichever server the row names, so the same route
        // serves both rows.
        origin.route("GET", QStringLiteral("/old"), HttpReply::empty(302).withHeader("Location", target.toEncoded()));
        origin.route("GET", QStringLiteral("/new"), HttpReply::bytes(200, "here"));
        other.route("GET", QStringLiteral("/new"), HttpReply::bytes(200, "here"));
        auto fetcher = loopbackFetcher(origin.url(QStringLiteral("/old")));
        fetcher->setRequestValue("Bearer secret-token", "Authorization");
        fetcher->setRequestValue("kept", "X-Trace");
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        const auto followed = (sameOrigin ? origin : other).lastRequest();
        QCOMPARE(followed.path, QStringLiteral("/new"));
        QCOMPARE(followed.hasHeader("Authorization"), sameOrigin);
        QCOMPARE(followed.header("X-Trace"), QByteArray("kept"));
    }

    // The route stalls, so the task is still open when stopFetching runs. session and task are
    // taken before stopping so the test still holds them for the hand-made delegate call. The 302
    // is then offered to the stopped fetcher directly.
    void aStoppedFetchRefusesRedirects()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/s"), HttpReply::stall());
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/s")));
        fetcher->beginFetchWithCompletionHandler([](auto, auto) {});
        // Waiting until the server has seen the request makes sure the task exists before it is
        // stopped.
        QVERIFY(server.waitForRequests(1));
        auto session = fetcher->session();
        auto task = fetcher->sessionTask();
        fetcher->stopFetching();
        // The outer optional shows that the callback ran at all; the inner nullopt is the refusal
        // to follow.
        std::optional<std::optional<UrlRequest>> answer;
        UrlResponse redirect;
        redirect.isHttp = true;
        redirect.statusCode = 302;
        fetcher->willPerformHTTPRedirection(*session, *task, redirect, UrlRequest(server.url(QStringLiteral("/else"))),
                                            [&](std::optional<UrlRequest> r) { answer = r; });
        QVERIFY(answer.has_value());
        QVERIFY(!answer->has_value());
    }

    void aPasswordAnswersOnlyTheCallersServerAndItsFirstRealm_data()
    {
        QTest::addColumn<QString>("firstRealm"); // answered before, empty for none
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("realm");
        QTest::addColumn<bool>("proxy");
        QTest::addColumn<bool>("offered");
        QTest::newRow("the caller's server gets it") << ""
                                                     << "a.test" << 443 << "https"
                                                     << "r" << false << true;
        QTest::newRow("another server gets nothing") << ""
                                                     << "b.test" << 443 << "https"
                                                     << "r" << false << false;
        QTest::newRow("another port of the same host gets nothing") << ""
                                                                    << "a.test" << 8443 << "https"
                                                                    << "r" << false << false;
        QTest::newRow("the same host over http gets nothing") << ""
                                                              << "a.test" << 80 << "http"
                                                              << "r" << false << false;
        QTest::newRow("the realm it first answered gets it again") << "r"
                                                                   << "a.test" << 443 << "https"
                                                                   << "r" << false << true;
        QTest::newRow("a second realm of the caller's server gets nothing") << "r"
                                                                            << "a.test" << 443 << "https"
                                                                            << "other" << false << false;
        QTest::newRow("a proxy never gets the server's password") << "r"
                                                                  << "proxy.test" << 3128 << "http"
                                                                  << "p" << true << false;
    }
    void aPasswordAnswersOnlyTheCallersServerAndItsFirstRealm()
    {
        QFETCH(QString, firstRealm);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, protocol);
        QFETCH(QString, realm);
        QFETCH(bool, proxy);
        QFETCH(bool, offered);
        auto fetcher = KVSSessionFetcher::fetcherWithURLString(QStringLiteral("https://a.test/x"));
        fetcher->setCredential(UrlCredential{QStringLiteral("ann"), QStringLiteral("pw")});
        // Hands a challenge for space to respondToChallenge and returns the credential the answer
        // carried, or nullopt if none came. The rows rely on the answer arriving before
        // respondToChallenge returns, since given is read straight after.
        const auto ask = [&](const ProtectionSpace &space) {
            AuthenticationChallenge challenge;
            challenge.protectionSpace = space;
            std::optional<UrlCredential> given;
            fetcher->respondToChallenge(challenge,
                                        [&](ChallengeDisposition, std::optional<UrlCredential> c) { given = c; });
            return given;
        };
        if (!firstRealm.isEmpty()) {
            // The first realm must get the password; otherwise the later row would be testing a
            // fetcher that never gave it.
            QVERIFY(ask(ProtectionSpace{QStringLiteral("a.test"), 443, QStringLiteral("https"), firstRealm,
                                        kAuthenticationMethodHTTPBasic, false}));
        }
        const auto given = ask(ProtectionSpace{host, port, protocol, realm, kAuthenticationMethodHTTPBasic, proxy});
        QCOMPARE(given.has_value(), offered);
    }

    // The password is for origin, and other answers the redirected request with a Basic 401. The
    // fetch ends with that 401 after a single request to other, and that request has no
    // Authorization header. So the password was never offered to a server that the redirect chose.
    void aServerARedirectLedToNeverSeesThePassword()
    {
        LoopbackHttpServer origin;
        LoopbackHttpServer other;
        origin.route("GET", QStringLiteral("/a"),
                     HttpReply::empty(302).withHeader("Location", other.url(QStringLiteral("/b")).toEncoded()));
        other.route("GET", QStringLiteral("/b"),
                    HttpReply::bytes(401, "who?").withHeader("WWW-Authenticate", R"(Basic realm="b")"));
        auto fetcher = loopbackFetcher(origin.url(QStringLiteral("/a")));
        fetcher->setCredential(UrlCredential{QStringLiteral("ann"), QStringLiteral("pw")});
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.error->code, 401);
        QCOMPARE(other.requestCount(), 1);
        QVERIFY(!other.lastRequest().hasHeader("Authorization"));
    }

    void aPasswordGoesOnlyWhereTheCallerSentIt_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<bool>("withProxyCredential");
        QTest::addColumn<bool>("answerLater"); // through a challenge block
        QTest::addColumn<int>("status");       // what the caller gets
        QTest::newRow("a server's 407 on a direct connection is its answer") << "direct" << true << false << 407;
        QTest::newRow("a 407 where a redirect led is that server's answer") << "redirect" << true << false << 407;
        QTest::newRow("a proxy gets the proxy credential") << "proxy" << true << false << 200;
        QTest::newRow("a proxy gets the proxy credential answered later") << "proxy" << true << true << 200;
        QTest::newRow("a proxy never gets the server's password") << "proxy" << false << false << 407;
    }
    // road picks the path the request takes: straight to origin, through origin's redirect to
    // other, or through origin acting as an HTTP proxy. On the first two, the 407 comes from an
    // ordinary server, so the fetcher hands it back as the status and answers with no credential.
    // Through the proxy, the proxy credential gets the 200 whether it is given at once or later
    // from a challenge block. The server's password alone leaves the 407.
    void aPasswordGoesOnlyWhereTheCallerSentIt()
    {
        QFETCH(QString, road);
        QFETCH(bool, withProxyCredential);
        QFETCH(bool, answerLater);
        QFETCH(int, status);
        const UrlCredential server{QStringLiteral("ann"), QStringLiteral("server-pw")};
        const UrlCredential proxied{QStringLiteral("proxy-user"), QStringLiteral("proxy-pw")};
        LoopbackHttpServer origin;
        LoopbackHttpServer other;
        // Adds the Basic proxy challenge header to a reply, so that every 407 here looks like a
        // real proxy's.
        const auto proxyAuthenticate = [](HttpReply reply) {
            return reply.withHeader("Proxy-Authenticate", R"(Basic realm="proxy")");
        };
        origin.route("GET", QStringLiteral("/direct"), proxyAuthenticate(HttpReply::bytes(407, "not a proxy")));
        origin.route("GET", QStringLiteral("/redirect"),
                     HttpReply::empty(302).withHeader("Location", other.url(QStringLiteral("/b")).toEncoded()));
        other.route("GET", QStringLiteral("/b"), proxyAuthenticate(HttpReply::bytes(407, "not a proxy")));
        // The loopback server plays a proxy that wants the proxy credential and answers for the origin itself.
        origin.setFallback([&](const tavi::testing::HttpRequest &request) {
            // The proxied request for origin.test/p matches no route, so it lands here. Only a
            // Proxy-Authorization header equal to the Basic header built from the proxy credential
            // gets the 200.
            if (request.header("Proxy-Authorization") != HttpAuthorization::basic(proxied)) {
                return proxyAuthenticate(HttpReply::bytes(407, "proxy says no"));
            }
            return HttpReply::bytes(200, "through the proxy");
        });
        // The application proxy is process-wide. The guard puts the saved one back however the
        // test ends, so no later test goes through this proxy.
        const QNetworkProxy saved = QNetworkProxy::applicationProxy();
        const auto restore = qScopeGuard([saved] { QNetworkProxy::setApplicationProxy(saved); });
        QUrl url = origin.url(QStringLiteral("/") + road);
        // On the proxy road the URL names origin.test, and the request goes to the proxy on
        // origin's port, which answers for that host.
        if (road == u"proxy") {
            QNetworkProxy::setApplicationProxy(
                QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), origin.port()));
            url = QUrl(QStringLiteral("http://origin.test/p"));
        }
        auto fetcher = loopbackFetcher(url);
        // The proxied URL is plain http, so http has to be an allowed insecure scheme or the fetch
        // would not start.
        fetcher->setAllowedInsecureSchemes({QStringLiteral("http")});
        fetcher->setCredential(server);
        if (withProxyCredential) {
            fetcher->setProxyCredential(proxied);
        }
        QList<AuthenticationChallenge> challenges;
        // The block records each challenge and answers it 10 ms later through respondToChallenge,
        // with other as the timer's context object. This shows that a deferred answer is taken as
        // well as an immediate one.
        if (answerLater) {
            fetcher->setChallengeBlock([&](KVSSessionFetcher &f, const AuthenticationChallenge &challenge,
                                           ChallengeAnswer answer) {
                challenges.append(challenge);
                QTimer::singleShot(10, &other, [&f, challenge, answer] { f.respondToChallenge(challenge, answer); });
            });
        }
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        if (status == 200) {
            QVERIFY2(!outcome.error, qPrintable(outcome.error ? outcome.error->domain : QString()));
            QCOMPARE(outcome.data, QByteArray("through the proxy"));
        } else {
            // Failures are reported in the status domain with the HTTP status as the code, here
            // the 407.
            QCOMPARE(outcome.error->domain, kKVSSessionFetcherStatusDomain);
            QCOMPARE(outcome.error->code, status);
        }
        QList<tavi::testing::HttpRequest> seen = origin.requests();
        seen += other.requests();
        for (const auto &request : seen) {
            // The server's password goes to no proxy and to no server that merely claims to be one.
            QVERIFY(!request.header("Proxy-Authorization").contains(HttpAuthorization::basic(server)));
            // No request anywhere carries Authorization, so the server's password reached neither
            // origin nor other.
            QVERIFY(!request.hasHeader("Authorization"));
            // Off the proxy road, Proxy-Authorization is never sent, although both of those rows
            // set a proxy credential.
            if (road != u"proxy") {
                QVERIFY(!request.hasHeader("Proxy-Authorization"));
            }
        }
        if (road != u"proxy") {
            QCOMPARE(seen.size(), road == u"direct" ? 1 : 2); // no second try with a password
        }
        for (const auto &challenge : std::as_const(challenges)) {
            QVERIFY(challenge.protectionSpace.isProxy);
            QCOMPARE(challenge.protectionSpace.host, QStringLiteral("127.0.0.1"));
        }
    }

    void aBodyNeverFollowsARedirectToAnotherServer_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("sameOrigin");
        QTest::addColumn<bool>("uploadTask");
        QTest::addColumn<QByteArray>("followedWith"); // the method the target saw; empty: never asked
        QTest::addColumn<QByteArray>("bodySeen");
        QTest::newRow("a 303 after a POST becomes a GET without the body")
            << 303 << false << false << QByteArray("GET") << QByteArray();
        QTest::newRow("a 302 after a POST becomes a GET without the body")
            << 302 << false << false << QByteArray("GET") << QByteArray();
        QTest::newRow("a 301 after a POST becomes a GET without the body")
            << 301 << false << false << QByteArray("GET") << QByteArray();
        QTest::newRow("a 303 on the same server drops the body too")
            << 303 << true << false << QByteArray("GET") << QByteArray();
        QTest::newRow("a 307 to another server ends the fetch")
            << 307 << false << false << QByteArray() << QByteArray();
        QTest::newRow("a 308 to another server ends the fetch")
            << 308 << false << false << QByteArray() << QByteArray();
        QTest::newRow("a 307 of an upload to another server ends the fetch")
            << 307 << false << true << QByteArray() << QByteArray();
        QTest::newRow("a 307 on the same server sends the body again")
            << 307 << true << false << QByteArray("POST") << QByteArray("secret");
    }
    // After a POST with the body "secret", a 301, 302 or 303 is followed as a GET with no body,
    // and for a 303 this holds even on the same server. A 307 or 308 to another server, whether
    // from a data task or an upload task, ends the fetch without contacting the target. Only a 307
    // on the same server sends the POST and its body again.
    void aBodyNeverFollowsARedirectToAnotherServer()
    {
        QFETCH(int, status);
        QFETCH(bool, sameOrigin);
        QFETCH(bool, uploadTask);
        QFETCH(QByteArray, followedWith);
        QFETCH(QByteArray, bodySeen);
        LoopbackHttpServer origin;
        LoopbackHttpServer other;
        LoopbackHttpServer &target = sameOrigin ? origin : other;
        // origin redirects the POST to /next on the target, which answers both GET and POST. The
        // method the fetcher chooses, not a missing route, therefore decides what the target sees.
        origin.route("POST", QStringLiteral("/form"),
                     HttpReply::empty(status).withHeader("Location", target.url(QStringLiteral("/next")).toEncoded()));
        for (const QByteArray &method : {QByteArray("GET"), QByteArray("POST")}) {
            target.route(method, QStringLiteral("/next"), HttpReply::bytes(200, "done"));
        }
        auto fetcher = loopbackFetcher(origin.url(QStringLiteral("/form")));
        fetcher->setRequestValue("text/plain", "Content-Type");
        fetcher->setBodyData(QByteArray("secret"));
        fetcher->setUseUploadTask(uploadTask);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        const auto followed = target.requestsTo(QStringLiteral("/next"));
        // An empty followedWith marks the rows that must end with RedirectNotFollowed. In all of
        // them the target is other, so other's count of 0 shows it was never contacted.
        if (followedWith.isEmpty()) {
            QCOMPARE(outcome.error->domain, kNSURLErrorDomain);
            QCOMPARE(outcome.error->code, qint64(kUrlErrorRedirectNotFollowed));
            QCOMPARE(other.requestCount(), 0);
            return;
        }
        QVERIFY(!outcome.error);
        QCOMPARE(followed.size(), 1);
        QCOMPARE(followed[0].method, followedWith);
        QCOMPARE(followed[0].body, bodySeen);
        // Content-Type, set by the caller, goes only with a body: it is present after the 307
        // resend and absent after the switch to GET.
        QCOMPARE(followed[0].hasHeader("Content-Type"), !bodySeen.isEmpty());
    }

    void challengesWithoutABlock_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<bool>("proxy");
        QTest::addColumn<bool>("hasCredential");
        QTest::addColumn<ChallengeDisposition>("disposition");
        QTest::addColumn<QString>("user");
        QTest::newRow("a fourth try is cancelled")
            << 3 << false << true << ChallengeDisposition::CancelAuthenticationChallenge << "";
        QTest::newRow("a third try still offers the credential")
            << 2 << false << true << ChallengeDisposition::UseCredential << "ann";
        QTest::newRow("no credential means default handling")
            << 0 << false << false << ChallengeDisposition::PerformDefaultHandling << "";
        QTest::newRow("a proxy gets the proxy credential")
            << 0 << true << true << ChallengeDisposition::UseCredential << "proxy-user";
    }
    // With no challenge block, respondToChallenge decides alone. After 3 earlier failures it
    // cancels, while after 2 it still offers the password. With no credential set it asks for
    // default handling. For a proxy space it offers the proxy credential instead of the password.
    void challengesWithoutABlock()
    {
        QFETCH(int, failures);
        QFETCH(bool, proxy);
        QFETCH(bool, hasCredential);
        QFETCH(ChallengeDisposition, disposition);
        QFETCH(QString, user);
        auto fetcher = KVSSessionFetcher::fetcherWithURLString(QStringLiteral("https://a.test/"));
        if (hasCredential) {
            fetcher->setCredential(UrlCredential{QStringLiteral("ann"), QStringLiteral("pw")});
            fetcher->setProxyCredential(UrlCredential{QStringLiteral("proxy-user"), QStringLiteral("pw")});
        }
        AuthenticationChallenge challenge;
        challenge.protectionSpace = ProtectionSpace{QStringLiteral("a.test"),       443,  QStringLiteral("https"), {},
                                                    kAuthenticationMethodHTTPBasic, proxy};
        challenge.previousFailureCount = failures;
        std::optional<ChallengeDisposition> answered;
        std::optional<UrlCredential> offered;
        fetcher->respondToChallenge(challenge, [&](ChallengeDisposition d, std::optional<UrlCredential> c) {
            answered = d;
            offered = c;
        });
        QCOMPARE(answered, disposition);
        // When no credential is offered, the user reads as empty, which the first and third rows
        // expect.
        QCOMPARE(offered ? offered->user : QString(), user);
    }

    void anUntrustedServerIsAcceptedOnlyWhenAllowed_data()
    {
        QTest::addColumn<bool>("allowInvalid");
        QTest::newRow("allowed: fetched without evaluation") << true;
        QTest::newRow("not allowed: the evaluation fails and the fetch is cancelled") << false;
    }
    // The server's certificate comes from a test CA that is not trusted here. When invalid
    // certificates are allowed, the fetch succeeds. When they are not, trust fails and the fetch
    // ends as cancelled before any HTTP request reaches the server.
    void anUntrustedServerIsAcceptedOnlyWhenAllowed()
    {
        QFETCH(bool, allowInvalid);
        LoopbackHttpServer server(tavi::testing::loopbackServerTls());
        server.route("GET", QStringLiteral("/t"), HttpReply::bytes(200, "secure"));
        auto fetcher = KVSSessionFetcher::fetcherWithURL(server.url(QStringLiteral("/t")));
        fetcher->setAllowInvalidServerCertificates(allowInvalid);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        if (allowInvalid) {
            QVERIFY(!outcome.error);
            QCOMPARE(outcome.data, QByteArray("secure"));
        } else {
            QCOMPARE(outcome.error->domain, kNSURLErrorDomain);
            QCOMPARE(outcome.error->code, qint64(kUrlErrorCancelled));
            QCOMPARE(server.requestCount(), 0);
        }
    }

    // The configuration block runs once for the fetch and adds the test CA to its TLS settings.
    // That is enough for the same certificate to be trusted, with invalid certificates still not
    // allowed.
    void theConfigurationBlockShapesTheOwnSession()
    {
        LoopbackHttpServer server(tavi::testing::loopbackServerTls());
        server.route("GET", QStringLiteral("/t"), HttpReply::bytes(200, "trusted"));
        auto fetcher = KVSSessionFetcher::fetcherWithURL(server.url(QStringLiteral("/t")));
        int calls = 0;
        fetcher->setConfigurationBlock([&](KVSSessionFetcher &, UrlSessionConfiguration &configuration) {
            ++calls;
            configuration.sslConfiguration.addCaCertificate(tavi::testing::loopbackTestCa());
        });
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(outcome.data, QByteArray("trusted"));
        QCOMPARE(calls, 1);
        QCOMPARE(fetcher->session(), nullptr); // its own session went with the fetch
    }

    // A challenge block can accept the server's trust itself by answering UseCredential with
    // UrlCredential::forTrust(), with no CA added. It is asked exactly once, and that challenge is
    // for server trust.
    void aChallengeBlockDecidesTheTrust()
    {
        LoopbackHttpServer server(tavi::testing::loopbackServerTls());
        server.route("GET", QStringLiteral("/t"), HttpReply::bytes(200, "secure"));
        auto fetcher = KVSSessionFetcher::fetcherWithURL(server.url(QStringLiteral("/t")));
        int asked = 0;
        fetcher->setChallengeBlock(
            [&](KVSSessionFetcher &, const AuthenticationChallenge &challenge, ChallengeAnswer answer) {
                ++asked;
                QCOMPARE(challenge.protectionSpace.authenticationMethod, kAuthenticationMethodServerTrust);
                answer(ChallengeDisposition::UseCredential, UrlCredential::forTrust());
            });
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(asked, 1);
    }

    void aFailedDownloadKeepsTheBodyForTheErrorOnlyWhenSmall_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("kept");
        QTest::newRow("a 500-byte refusal is kept") << 500 << true;
        QTest::newRow("a 30000-byte refusal is not") << 30000 << false;
    }
    // A 404 on a download leaves no destination file. Its body is kept in the error's userInfo
    // under kKVSSessionFetcherStatusDataKey only when it is small: 500 bytes are kept, and 30000
    // bytes leave an empty value.
    void aFailedDownloadKeepsTheBodyForTheErrorOnlyWhenSmall()
    {
        QFETCH(int, size);
        QFETCH(bool, kept);
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/f"), HttpReply::bytes(404, QByteArray(size, 'e')));
        QTemporaryDir dir;
        const QString destination = dir.filePath(QStringLiteral("f.bin"));
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/f")));
        fetcher->setDestinationFileURL(destination);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.error->code, 404);
        QVERIFY(!QFile::exists(destination));
        QCOMPARE(outcome.error->userInfo.value(kKVSSessionFetcherStatusDataKey).toByteArray(),
                 kept ? QByteArray(size, 'e') : QByteArray());
    }

    void aDownloadReplacesTheFileOnlyWhenItSucceeds_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("left");
        QTest::newRow("a 404 leaves the earlier file as it was") << 404 << QByteArray("earlier");
        QTest::newRow("a 200 replaces it") << 200 << QByteArray("fresh");
    }
    // The destination already holds "earlier". A 404 leaves it as it was, and a 200 overwrites it
    // with "fresh", so only a successful download touches the old file.
    void aDownloadReplacesTheFileOnlyWhenItSucceeds()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, left);
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/f"), HttpReply::bytes(status, "fresh"));
        QTemporaryDir dir;
        const QString destination = dir.filePath(QStringLiteral("f.bin"));
        writeFile(destination, "earlier");
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/f")));
        fetcher->setDestinationFileURL(destination);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QCOMPARE(fileContents(destination), left);
    }

    void aBodyStreamIsAskedForAgainForEachAttempt_data()
    {
        QTest::addColumn<QList<HttpReply>>("replies");
        QTest::addColumn<bool>("retry");
        QTest::addColumn<int>("asks");
        QTest::newRow("a plain upload asks once") << QList<HttpReply>{HttpReply::bytes(200, "ok")} << false << 1;
        QTest::newRow("a redirect on the same server asks again")
            << QList<HttpReply>{HttpReply::empty(307).withHeader("Location", "/up"), HttpReply::bytes(200, "ok")}
            << false << 2;
        QTest::newRow("a retry asks again")
            << QList<HttpReply>{HttpReply::bytes(503, "busy"), HttpReply::bytes(200, "ok")} << true << 2;
    }
    // The body stream provider is asked for a new stream on every attempt. It is asked once for a
    // plain upload, and twice when a same-server 307 sends the body again or a 503 is retried.
    // Each answer is a new QBuffer over the same 2800-byte body. Every request must be a POST
    // carrying that whole body, so no attempt may reuse a stream that was already read.
    void aBodyStreamIsAskedForAgainForEachAttempt()
    {
        QFETCH(QList<HttpReply>, replies);
        QFETCH(bool, retry);
        QFETCH(int, asks);
        LoopbackHttpServer server;
        // The route serves the listed replies in turn, first the 307 or 503 and then the 200.
        server.route("POST", QStringLiteral("/up"), replies);
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/up")));
        fetcher->setRetryEnabled(retry);
        // A minimum retry interval of 0.01 s keeps the wait before the retried attempt short.
        fetcher->setMinRetryInterval(0.01);
        const QByteArray body = QByteArray("streamed body ").repeated(200);
        int asked = 0;
        fetcher->setBodyStreamProvider([&](BodyStreamAnswer answer) {
            ++asked;
            auto buffer = std::make_shared<QBuffer>();
            buffer->setData(body);
            answer(buffer);
        });
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(asked, asks);
        QCOMPARE(server.requestCount(), asks);
        for (const auto &request : server.requests()) {
            QCOMPARE(request.method, QByteArray("POST"));
            QCOMPARE(request.body, body);
        }
    }

    // A 302 followed by a 200 gives a single task with redirectCount 1 and two transaction
    // records, in request order. Each record has http/1.1 and fetch, response-start and
    // response-end dates in that order, but no lookup, connect or TLS dates. The second record
    // holds the /new request and its 12 body bytes.
    void metricsTellEachRequestOfTheTask()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/old"), HttpReply::empty(302).withHeader("Location", "/new"));
        server.route("GET", QStringLiteral("/new"), HttpReply::bytes(200, "twelve bytes"));
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/old")));
        std::optional<UrlSessionTaskMetrics> collected;
        fetcher->setMetricsCollectionBlock([&](const UrlSessionTaskMetrics &metrics) { collected = metrics; });
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(collected);
        QCOMPARE(collected->redirectCount, 1);
        QCOMPARE(collected->transactionMetrics.size(), 2);
        QVERIFY(collected->taskIntervalStart <= collected->taskIntervalEnd);
        const QList<int> statuses{302, 200};
        for (int i = 0; i < 2; ++i) {
            const auto &transaction = collected->transactionMetrics[i];
            QCOMPARE(transaction.response->statusCode, statuses[i]);
            QCOMPARE(transaction.networkProtocolName, QStringLiteral("http/1.1"));
            QVERIFY(*transaction.fetchStartDate <= *transaction.responseStartDate);
            QVERIFY(*transaction.responseStartDate <= *transaction.responseEndDate);
            QVERIFY(!transaction.domainLookupStartDate && !transaction.connectStartDate &&
                    !transaction.secureConnectionStartDate);
        }
        QCOMPARE(collected->transactionMetrics[1].request.url.path(), QStringLiteral("/new"));
        QCOMPARE(collected->transactionMetrics[1].countOfResponseBodyBytesReceived, 12);
    }

    void aCacheTheCallerNamesKeepsWhatItMay_data()
    {
        QTest::addColumn<bool>("withCache");
        QTest::addColumn<QByteArray>("cacheControl");
        QTest::addColumn<bool>("declines");
        QTest::addColumn<int>("serverRequests");
        QTest::newRow("a fresh answer comes from the cache the second time")
            << true << QByteArray("max-age=600") << false << 1;
        QTest::newRow("a block that declines keeps nothing") << true << QByteArray("max-age=600") << true << 2;
        QTest::newRow("no-store is never kept") << true << QByteArray("no-store, max-age=600") << false << 2;
        QTest::newRow("without a cache directory nothing is kept") << false << QByteArray("max-age=600") << false << 2;
    }
    // Two rounds, each with a new fetcher, fetch the same document, using the cache directory
    // named in the configuration block. A fresh max-age answer comes from the cache the second
    // time, so the server sees one request. A willCacheURLResponse block that answers nullopt
    // keeps nothing, and so do no-store and having no cache directory; each of those cases gives
    // two requests.
    void aCacheTheCallerNamesKeepsWhatItMay()
    {
        QFETCH(bool, withCache);
        QFETCH(QByteArray, cacheControl);
        QFETCH(bool, declines);
        QFETCH(int, serverRequests);
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/doc"),
                     HttpReply::bytes(200, "document").withHeader("Cache-Control", cacheControl));
        QTemporaryDir cacheDir;
        int offered = 0;
        for (int round = 0; round < 2; ++round) {
            auto fetcher = loopbackFetcher(server.url(QStringLiteral("/doc")));
            fetcher->setConfigurationBlock([&](KVSSessionFetcher &, UrlSessionConfiguration &configuration) {
                configuration.urlCacheDirectory = withCache ? cacheDir.path() : QString();
            });
            fetcher->setWillCacheURLResponseBlock([&](const CachedUrlResponse &proposed, CacheAnswer answer) {
                ++offered;
                QCOMPARE(proposed.data, QByteArray("document"));
                // Passing on the proposed response stores it, and nullopt declines it.
                answer(declines ? std::nullopt : std::optional(proposed));
            });
            Outcome outcome;
            fetcher->beginFetchWithCompletionHandler(outcome.handler());
            QVERIFY(outcome.wait());
            QVERIFY(!outcome.error);
            QCOMPARE(outcome.data, QByteArray("document"));
        }
        QCOMPARE(server.requestCount(), serverRequests);
        // The block is offered a response only when a cache exists and the answer may be stored,
        // once for each answer from the server. That is once when the first answer was kept, and
        // twice when it was declined.
        QCOMPARE(offered, withCache && !cacheControl.contains("no-store") ? serverRequests : 0);
    }

    void anAnswerToSomeoneIsNeverKeptForTheNextFetch_data()
    {
        QTest::addColumn<QString>("who"); // how the first fetch says who it is
        QTest::newRow("an Authorization header") << "header";
        QTest::newRow("an authorizer") << "authorizer";
        QTest::newRow("a password") << "credential";
        QTest::newRow("cookies") << "cookies";
        QTest::newRow("an answer marked private") << "private";
    }
    // The first round identifies itself in one of five ways and gets a personal document that is
    // cacheable for ten minutes. The second round uses a new fetcher with the same cache directory
    // but none of that identity, and must not be given the first round's answer from the cache.
    void anAnswerToSomeoneIsNeverKeptForTheNextFetch()
    {
        QFETCH(QString, who);
        LoopbackHttpServer server;
        // The fallback answers every path. In the credential row it challenges any request without
        // Authorization. An answer counts as personal when the request has Authorization or
        // Cookie, or when the row is private. Only the private row's answer carries Cache-Control
        // private.
        server.setFallback([&](const tavi::testing::HttpRequest &request) {
            if (who == u"credential" && !request.hasHeader("Authorization")) {
                return HttpReply::bytes(401, "who?").withHeader("WWW-Authenticate", R"(Basic realm="r")");
            }
            const bool personal =
                request.hasHeader("Authorization") || request.hasHeader("Cookie") || who == u"private";
            return HttpReply::bytes(200, personal ? "ann's document" : "anyone's document")
                .withHeader("Cache-Control", who == u"private" ? "private, max-age=600" : "max-age=600");
        });
        QTemporaryDir cacheDir;
        const QUrl url = server.url(QStringLiteral("/doc"));
        QNetworkCookie cookie("session", "ann");
        cookie.setDomain(url.host());
        cookie.setPath(QStringLiteral("/"));
        QList<QByteArray> answers;
        for (int round = 0; round < 2; ++round) {
            auto fetcher = loopbackFetcher(url);
            // Each round gets its own empty cookie storage, so the cookie set in round one cannot
            // follow into round two.
            fetcher->setCookieStorage(std::make_shared<KVSSessionCookieStorage>());
            fetcher->setConfigurationBlock([&](KVSSessionFetcher &, UrlSessionConfiguration &configuration) {
                configuration.urlCacheDirectory = cacheDir.path();
            });
            if (round == 0) {
                if (who == u"header") {
                    fetcher->setRequestValue("Bearer ann", "Authorization");
                } else if (who == u"authorizer") {
                    // BearerAuthorizer is expected to put an Authorization header on the request,
                    // since the first answer must be personal.
                    fetcher->setAuthorizer(std::make_shared<BearerAuthorizer>());
                } else if (who == u"credential") {
                    fetcher->setCredential(UrlCredential{QStringLiteral("ann"), QStringLiteral("pw")});
                } else if (who == u"cookies") {
                    fetcher->cookieStorage()->setCookies({cookie});
                }
            }
            Outcome outcome;
            fetcher->beginFetchWithCompletionHandler(outcome.handler());
            QVERIFY(outcome.wait());
            answers.append(outcome.error ? "status " + QByteArray::number(outcome.error->code)
                                         : outcome.data.value_or(QByteArray()));
        }
        QCOMPARE(answers.value(0), QByteArray("ann's document"));
        // The second fetcher holds no password, so the 401 reaching it shows that it was not given
        // ann's cached copy.
        if (who == u"credential") {
            QCOMPARE(answers.value(1), QByteArray("status 401")); // the server asks the stranger again
        } else if (who != u"private") {
            QCOMPARE(answers.value(1), QByteArray("anyone's document"));
        }
        // Two requests mean round two reached the server. The credential row has three, because
        // round one took a 401 and then a retry with the password.
        QCOMPARE(server.requestsTo(QStringLiteral("/doc")).size(), who == u"credential" ? 3 : 2);
    }

    void aResponseCanTurnTheFetchIntoADownload_data()
    {
        QTest::addColumn<bool>("throughService");
        QTest::newRow("with a session of its own") << false;
        QTest::newRow("with a service's shared session") << true;
    }
    // A didReceiveResponse block may choose the destination once the headers are in, and then
    // answer BecomeDownload. The 5000-byte body goes to the file instead of to Outcome.data, and
    // the last download total equals the bytes written. This holds with a session of the fetcher's
    // own and with a service's shared session.
    void aResponseCanTurnTheFetchIntoADownload()
    {
        QFETCH(bool, throughService);
        LoopbackHttpServer server;
        const QByteArray body(5000, 'd');
        server.route("GET", QStringLiteral("/big"), HttpReply::bytes(200, body, "application/octet-stream"));
        QTemporaryDir dir;
        const QString destination = dir.filePath(QStringLiteral("big.bin"));
        auto service = KVSSessionFetcherService::create();
        // The service has to allow localhost, because the server listens on loopback.
        service->setAllowLocalhostRequest(true);
        auto fetcher = throughService ? service->fetcherWithURL(server.url(QStringLiteral("/big")))
                                      : loopbackFetcher(server.url(QStringLiteral("/big")));
        // The block captures a raw pointer; fetcher stays alive in this test until the fetch has
        // finished.
        KVSSessionFetcher *raw = fetcher.get();
        fetcher->setDidReceiveResponseBlock([raw, destination](const UrlResponse &, ResponseAnswer answer) {
            raw->setDestinationFileURL(destination); // decided once the headers are in
            answer(ResponseDisposition::BecomeDownload);
        });
        qint64 written = 0;
        fetcher->setDownloadProgressBlock([&](qint64, qint64 total, qint64) { written = total; });
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QVERIFY(!outcome.data);
        QCOMPARE(fileContents(destination), body);
        QCOMPARE(written, qint64(body.size()));
    }

    void aDownloadWithoutADestinationEndsInAnError_data()
    {
        QTest::addColumn<bool>("throughService");
        QTest::newRow("with a session of its own") << false;
        QTest::newRow("with a service's shared session") << true;
    }
    // BecomeDownload with no destination leaves the body nowhere. On either kind of session, the
    // fetch must fail in the Cocoa error domain with no data, and the completion handler must run
    // exactly once.
    void aDownloadWithoutADestinationEndsInAnError()
    {
        QFETCH(bool, throughService);
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/big"), HttpReply::bytes(200, QByteArray(5000, 'd'), "text/plain"));
        auto service = KVSSessionFetcherService::create();
        service->setAllowLocalhostRequest(true);
        auto fetcher = throughService ? service->fetcherWithURL(server.url(QStringLiteral("/big")))
                                      : loopbackFetcher(server.url(QStringLiteral("/big")));
        fetcher->setDidReceiveResponseBlock(
            [](const UrlResponse &, ResponseAnswer answer) { answer(ResponseDisposition::BecomeDownload); });
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(outcome.error); // the body went nowhere: never a success without data
        QCOMPARE(outcome.error->domain, kNSCocoaErrorDomain);
        QVERIFY(!outcome.data);
        QCOMPARE(outcome.calls, 1);
    }

    // Drives the delegate methods by hand on a bare ephemeral session and task. A second response
    // resets the body: the accumulate block gets "part one", then nullopt as the sign to drop what
    // it has, then "again". downloadedLength then counts only the 5 bytes of "again", and a plain
    // 200 is allowed.
    void aNewResponseDiscardsTheBodySoFar()
    {
        auto fetcher = KVSSessionFetcher::fetcherWithURLString(QStringLiteral("https://a.test/"));
        QList<std::optional<QByteArray>> accumulated;
        fetcher->setAccumulateDataBlock([&](std::optional<QByteArray> d) { accumulated.append(d); });
        auto session = UrlSession::create(UrlSessionConfiguration::ephemeral(), nullptr);
        auto task = session->dataTask(UrlRequest(QUrl(QStringLiteral("https://a.test/"))));
        UrlResponse response;
        response.isHttp = true;
        response.statusCode = 200;
        std::optional<ResponseDisposition> disposition;
        fetcher->didReceiveResponse(*session, *task, response, [&](ResponseDisposition d) { disposition = d; });
        fetcher->didReceiveData(*session, *task, "part one");
        fetcher->didReceiveResponse(*session, *task, response, [&](ResponseDisposition d) { disposition = d; });
        fetcher->didReceiveData(*session, *task, "again");
        // The accumulate block may be called after didReceiveData returns, so the test waits until
        // all three calls have come.
        QVERIFY(waitUntil([&] { return accumulated.size() == 3; }));
        QCOMPARE(accumulated[0], std::optional(QByteArray("part one")));
        QCOMPARE(accumulated[1], std::nullopt);
        QCOMPARE(accumulated[2], std::optional(QByteArray("again")));
        QCOMPARE(fetcher->downloadedLength(), 5);
        QCOMPARE(disposition, ResponseDisposition::Allow);
    }

    void progressIsReportedAsTheBodyArrives()
    {
        LoopbackHttpServer server;
        server.route(
            "GET", QStringLiteral("/c"),
            HttpReply::chunked(200, {{std::chrono::milliseconds(0), "abc"}, {std::chrono::milliseconds(30), "defg"}}));
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/c")));
        qint64 lastTotal = 0;
        fetcher->setReceivedProgressBlock([&](qint64, qint64 total) { lastTotal = total; });
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.data, QByteArray("abcdefg"));
        // The last reported total is the whole 7 bytes of "abcdefg", so progress follows the body
        // to its end.
        QCOMPARE(lastTotal, 7);
    }
};

QTEST_GUILESS_MAIN(TestFetcherCallbacks)
#include "tst_fetcher_callbacks.moc"
