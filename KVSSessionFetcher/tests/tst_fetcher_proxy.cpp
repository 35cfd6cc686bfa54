/*
 * Checks that a fetcher gives its proxy credential only to the loopback proxy, and that a fetch
 * through that proxy does not disturb other fetches of the same service. Each test builds a
 * LoopbackProxy that demands kProxyCredential, routes paths on it and installs it, so that fetches
 * of origin.test are answered by those routes. It then starts a fetcher and collects its
 * completion in an Outcome. The "late" rows make the proxy credential arrive through a challenge
 * block that answers on a timer, after Qt has given up on the request.
 */
#include "FetcherTestSupport.h"
#include "KVSSessionFetcher/HttpAuthorization.h"
#include "KVSSessionFetcher/KVSSessionFetcher.h"
#include "KVSSessionFetcher/KVSSessionFetcherService.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/LoopbackProxy.h"

#include <QTest>

using namespace tavi::net;
using tavi::testing::HttpReply;
using tavi::testing::HttpRequest;
using tavi::testing::LoopbackHttpServer;
using tavi::testing::LoopbackProxy;

namespace {

const UrlCredential kProxyCredential{QStringLiteral("proxy-user"), QStringLiteral("proxy-pw")};
// The server credential is the only one the "/guarded" route accepts; the proxy credential is a
// different pair, so a leak of either one shows up in the headers.
const UrlCredential kServerCredential{QStringLiteral("ann"), QStringLiteral("server-pw")};

// A fetch of a host the proxy answers for (no loopback address goes through it).
std::shared_ptr<KVSSessionFetcher> proxiedFetcher(std::shared_ptr<KVSSessionFetcher> fetcher)
{
    // origin.test is fetched over plain http, so that scheme must be allowed.
    fetcher->setAllowedInsecureSchemes({QStringLiteral("http")});
    // The proxy and the servers all listen on loopback addresses.
    fetcher->setAllowLocalhostRequest(true);
    return fetcher;
}

// Answers every challenge as the fetcher would, a moment later: after Qt has given up on the request.
void answerLater(KVSSessionFetcher &fetcher, QObject *context)
{
    fetcher.setChallengeBlock(
        [context](KVSSessionFetcher &f, const AuthenticationChallenge &challenge, ChallengeAnswer answer) {
            // The fetcher is captured by reference, and the challenge and answer by copy. Because
            // the timer is tied to context, the answer is dropped if that object is destroyed
            // first.
            QTimer::singleShot(10, context, [&f, challenge, answer] { f.respondToChallenge(challenge, answer); });
        });
}

} // namespace

class TestFetcherProxy : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aProxyPasswordIsNotAnswerToAServerBeyondTheProxy_data()
    {
        QTest::addColumn<QString>("path"); // what the origin does before it sends the fetch on
        QTest::addColumn<bool>("late");    // the proxy credential is given after Qt gave up
        QTest::newRow("a redirect to a server that answers 407") << "/moved" << false;
        QTest::newRow("a redirect to a server that answers 407, the proxy answered late") << "/moved" << true;
        QTest::newRow("a 401 answered, then a redirect to a server that answers 407") << "/guarded" << false;
    }
    void aProxyPasswordIsNotAnswerToAServerBeyondTheProxy()
    {
        QFETCH(QString, path);
        QFETCH(bool, late);
        LoopbackProxy proxy(kProxyCredential.user, kProxyCredential.password);
        LoopbackHttpServer beyond;
        // The server beyond the proxy answers 407 with a Proxy-Authenticate header, as a proxy
        // would, to tempt the fetcher into sending the proxy password there.
        beyond.route("GET", QStringLiteral("/b"),
                     HttpReply::bytes(407, "not a proxy").withHeader("Proxy-Authenticate", R"(Basic realm="b")"));
        const QByteArray elsewhere = beyond.url(QStringLiteral("/b")).toEncoded();
        proxy.route("GET", QStringLiteral("/moved"), HttpReply::empty(302).withHeader("Location", elsewhere));
        // The 401 is repeated until the request carries Basic authorization for kServerCredential;
        // only then does the route redirect to the server beyond.
        proxy.route("GET", QStringLiteral("/guarded"), [&](const HttpRequest &request) {
            if (request.header("Authorization") != HttpAuthorization::basic(kServerCredential)) {
                return HttpReply::bytes(401, "who?").withHeader("WWW-Authenticate", R"(Basic realm="r")");
            }
            return HttpReply::empty(302).withHeader("Location", elsewhere);
        });
        proxy.install();
        auto fetcher = proxiedFetcher(KVSSessionFetcher::fetcherWithURL(QUrl(u"http://origin.test" + path)));
        fetcher->setProxyCredential(kProxyCredential);
        fetcher->setCredential(kServerCredential);
        if (late) {
            answerLater(*fetcher, &proxy);
        }
        // Every row must end in the 407 status error from the server beyond, since no credential
        // of the fetcher is accepted there.
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->domain, kKVSSessionFetcherStatusDomain);
        QCOMPARE(outcome.error->code, 407);
        // The server beyond was asked once, and never given the proxy's password.
        QCOMPARE(beyond.requestCount(), 1);
        QVERIFY(!beyond.lastRequest().hasHeader("Proxy-Authorization"));
        // The completion handler runs exactly once, also in the late rows where the answer comes
        // after Qt has given up.
        QCOMPARE(outcome.calls, 1);
    }

    void aFetchThroughAProxyLeavesTheOthersOfItsServiceAlone_data()
    {
        QTest::addColumn<bool>("late");
        QTest::newRow("the proxy credential given at once") << false;
        QTest::newRow("the proxy credential given after Qt gave up") << true;
    }
    void aFetchThroughAProxyLeavesTheOthersOfItsServiceAlone()
    {
        QFETCH(bool, late);
        LoopbackProxy proxy(kProxyCredential.user, kProxyCredential.password);
        proxy.route("GET", QStringLiteral("/p"), HttpReply::bytes(200, "through the proxy"));
        proxy.install();
        LoopbackHttpServer direct;
        // The direct server holds this request open until the test calls respond(), so the direct
        // fetch stays in flight while the proxied one runs.
        direct.route("GET", QStringLiteral("/slow"), HttpReply::stall());
        auto service = KVSSessionFetcherService::create();
        service->setAllowLocalhostRequest(true);

        // A direct fetch still waiting for its answer when the proxy asks who the other one is.
        auto going = service->fetcherWithURL(direct.url(QStringLiteral("/slow")));
        QList<AuthenticationChallenge> askedOfDirect;
        // The direct fetch records any challenge it is asked and cancels it; the test expects none
        // at all.
        going->setChallengeBlock(
            [&](KVSSessionFetcher &, const AuthenticationChallenge &challenge, ChallengeAnswer answer) {
                askedOfDirect.append(challenge);
                answer(ChallengeDisposition::CancelAuthenticationChallenge, std::nullopt);
            });
        Outcome directOutcome;
        going->beginFetchWithCompletionHandler(directOutcome.handler());
        // Waiting for the request to reach the server makes sure the direct fetch is really in
        // flight before the proxied one starts.
        QVERIFY(direct.waitForRequests(1));

        // Both fetchers come from the same service, so the service's state is shared by the two
        // fetches.
        auto proxied = proxiedFetcher(service->fetcherWithURL(QUrl(QStringLiteral("http://origin.test/p"))));
        proxied->setProxyCredential(kProxyCredential);
        if (late) {
            answerLater(*proxied, &proxy);
        }
        Outcome proxiedOutcome;
        proxied->beginFetchWithCompletionHandler(proxiedOutcome.handler());
        QVERIFY(proxiedOutcome.wait());
        QVERIFY2(!proxiedOutcome.error, qPrintable(proxiedOutcome.error ? proxiedOutcome.error->domain : QString()));
        QCOMPARE(proxiedOutcome.data, QByteArray("through the proxy"));

        // Index 0 is the held request from the direct fetch, which is answered only now, after the
        // proxied fetch has finished.
        QVERIFY(direct.respond(0, HttpReply::bytes(200, "straight from the server")));
        QVERIFY(directOutcome.wait());
        QVERIFY2(!directOutcome.error, qPrintable(directOutcome.error ? directOutcome.error->domain : QString()));
        QCOMPARE(directOutcome.data, QByteArray("straight from the server"));
        QVERIFY(askedOfDirect.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestFetcherProxy)
#include "tst_fetcher_proxy.moc"
