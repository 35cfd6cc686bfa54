#include "FetcherTestSupport.h"
#include "KVSSessionFetcher/KVSSessionFetcher.h"
#include "KVSSessionFetcher/UrlError.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/LoopbackTls.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tavi::net;
using tavi::testing::HttpReply;
using tavi::testing::LoopbackHttpServer;
using tavi::testing::waitUntil;

Q_DECLARE_METATYPE(tavi::net::ChallengeDisposition)

namespace {

QByteArray fileContents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
}

} // namespace

class TestFetcherCallbacks : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void aRedirectNeverLeavesHttps_data()
    {
        QTest::addColumn<QString>("original");
        QTest::addColumn<QString>("redirect");
        QTest::addColumn<QString>("followed");
        QTest::newRow("https to http is followed over https") << "https://a.test/x" << "http://b.test/y?q=1" << "https://b.test/y?q=1";
        QTest::newRow("http to https is followed as it is") << "http://a.test/x" << "https://b.test/y" << "https://b.test/y";
        QTest::newRow("the same scheme in another case is followed") << "HTTPS://a.test/x" << "https://b.test/y" << "https://b.test/y";
        QTest::newRow("without an original scheme the redirect is made https") << "//a.test/x" << "http://b.test/y" << "https://b.test/y";
        QTest::newRow("no redirect keeps the original") << "https://a.test/x" << "" << "https://a.test/x";
        QTest::newRow("no original takes the redirect") << "" << "http://b.test/y" << "http://b.test/y";
    }
    void aRedirectNeverLeavesHttps()
    {
        QFETCH(QString, original);
        QFETCH(QString, redirect);
        QFETCH(QString, followed);
        QCOMPARE(KVSSessionFetcher::redirectURLWithOriginalRequestURL(QUrl(original), QUrl(redirect)), QUrl(followed));
    }

    void credentialsFollowARedirectOnlyWithinTheOrigin_data()
    {
        QTest::addColumn<bool>("sameOrigin");
        QTest::newRow("a redirect on the same server keeps the authorization") << true;
        QTest::newRow("a redirect to another server drops it") << false;
    }
    void credentialsFollowARedirectOnlyWithinTheOrigin()
    {
        QFETCH(bool, sameOrigin);
        LoopbackHttpServer origin;
        LoopbackHttpServer other;
        const QUrl target = sameOrigin ? origin.url(QStringLiteral("/new")) : other.url(QStringLiteral("/new"));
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

    void aStoppedFetchRefusesRedirects()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/s"), HttpReply::stall());
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/s")));
        fetcher->beginFetchWithCompletionHandler([](auto, auto) {});
        QVERIFY(server.waitForRequests(1));
        auto session = fetcher->session();
        auto task = fetcher->sessionTask();
        fetcher->stopFetching();
        std::optional<std::optional<UrlRequest>> answer;
        UrlResponse redirect;
        redirect.isHttp = true;
        redirect.statusCode = 302;
        fetcher->willPerformHTTPRedirection(*session, *task, redirect, UrlRequest(server.url(QStringLiteral("/else"))),
                                            [&](std::optional<UrlRequest> r) { answer = r; });
        QVERIFY(answer.has_value());
        QVERIFY(!answer->has_value());
    }

    void challengesWithoutABlock_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<bool>("proxy");
        QTest::addColumn<bool>("hasCredential");
        QTest::addColumn<ChallengeDisposition>("disposition");
        QTest::addColumn<QString>("user");
        QTest::newRow("a fourth try is cancelled") << 3 << false << true << ChallengeDisposition::CancelAuthenticationChallenge << "";
        QTest::newRow("a third try still offers the credential") << 2 << false << true << ChallengeDisposition::UseCredential << "ann";
        QTest::newRow("no credential means default handling") << 0 << false << false << ChallengeDisposition::PerformDefaultHandling << "";
        QTest::newRow("a proxy gets the proxy credential") << 0 << true << true << ChallengeDisposition::UseCredential << "proxy-user";
    }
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
        challenge.protectionSpace.authenticationMethod = kAuthenticationMethodHTTPBasic;
        challenge.protectionSpace.isProxy = proxy;
        challenge.previousFailureCount = failures;
        std::optional<ChallengeDisposition> answered;
        std::optional<UrlCredential> offered;
        fetcher->respondToChallenge(challenge, [&](ChallengeDisposition d, std::optional<UrlCredential> c) {
            answered = d;
            offered = c;
        });
        QCOMPARE(answered, disposition);
        QCOMPARE(offered ? offered->user : QString(), user);
    }

    void anUntrustedServerIsAcceptedOnlyWhenAllowed_data()
    {
        QTest::addColumn<bool>("allowInvalid");
        QTest::newRow("allowed: fetched without evaluation") << true;
        QTest::newRow("not allowed: the evaluation fails and the fetch is cancelled") << false;
    }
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

    void aChallengeBlockDecidesTheTrust()
    {
        LoopbackHttpServer server(tavi::testing::loopbackServerTls());
        server.route("GET", QStringLiteral("/t"), HttpReply::bytes(200, "secure"));
        auto fetcher = KVSSessionFetcher::fetcherWithURL(server.url(QStringLiteral("/t")));
        int asked = 0;
        fetcher->setChallengeBlock([&](KVSSessionFetcher &, const AuthenticationChallenge &challenge, ChallengeAnswer answer) {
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
        server.route("GET", QStringLiteral("/c"), HttpReply::chunked(200, {{std::chrono::milliseconds(0), "abc"},
                                                                           {std::chrono::milliseconds(30), "defg"}}));
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/c")));
        qint64 lastTotal = 0;
        fetcher->setReceivedProgressBlock([&](qint64, qint64 total) { lastTotal = total; });
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.data, QByteArray("abcdefg"));
        QCOMPARE(lastTotal, 7);
    }
};

QTEST_GUILESS_MAIN(TestFetcherCallbacks)
#include "tst_fetcher_callbacks.moc"
