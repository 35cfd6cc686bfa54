#include "FetcherTestSupport.h"
#include "KVSSessionFetcher/KVSSessionFetcher.h"
#include "KVSSessionFetcher/KVSUserAgentStringProvider.h"
#include "KVSSessionFetcher/UrlError.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/LoopbackTls.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace tavi::net;
using tavi::testing::HttpReply;
using tavi::testing::LoopbackHttpServer;
using tavi::testing::waitUntil;


class TestSessionFetcher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void theMainRoadFetchEndsOnceWithItsNotifications()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/userinfo"), HttpReply::bytes(200, R"({"sub":"1"})", "application/json"));
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/userinfo")));
        fetcher->setRetryEnabled(true);
        fetcher->setMaxRetryInterval(15);
        fetcher->setComment(QStringLiteral("userinfo"));
        NotificationLog log(fetcher.get());
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(fetcher->isFetching());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(outcome.data, QByteArray(R"({"sub":"1"})"));
        QCOMPARE(fetcher->maxRetryInterval(), 15.0);
        QCOMPARE(fetcher->statusCode(), 200);
        QCOMPARE(log.names, (QStringList{kKVSSessionFetcherStartedNotification, kKVSSessionFetcherStoppedNotification,
                                         kKVSSessionFetcherCompletionInvokedNotification}));
        QVERIFY(fetcher->waitForCompletionWithTimeout(1));
        QCoreApplication::processEvents();
        QCOMPARE(outcome.calls, 1);
        QVERIFY(!fetcher->isFetching());
    }

    void retryWithoutMaximumGetsOneByMethod_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<bool>("withBody");
        QTest::addColumn<double>("maximum");
        QTest::newRow("a GET may retry for a minute") << QByteArray("GET") << false << 60.0;
        QTest::newRow("a HEAD may retry for a minute") << QByteArray("HEAD") << false << 60.0;
        QTest::newRow("a POST may retry for ten minutes") << QByteArray("POST") << true << 600.0;
        QTest::newRow("a GET with a body is a POST") << QByteArray("GET") << true << 600.0;
    }
    void retryWithoutMaximumGetsOneByMethod()
    {
        QFETCH(QByteArray, method);
        QFETCH(bool, withBody);
        QFETCH(double, maximum);
        LoopbackHttpServer server;
        server.setFallback([](const tavi::testing::HttpRequest &) { return HttpReply::empty(204); });
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/x")));
        UrlRequest request = *fetcher->request();
        request.httpMethod = method;
        fetcher->setRequest(request);
        if (withBody) {
            fetcher->setBodyData(QByteArray("b"));
        }
        fetcher->setRetryEnabled(true);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QCOMPARE(fetcher->maxRetryInterval(), maximum);
    }

    void aFetchWithoutURLFailsWithoutNotifications()
    {
        auto fetcher = KVSSessionFetcher::fetcherWithRequest(std::nullopt);
        NotificationLog log(fetcher.get());
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.data);
        QCOMPARE(outcome.error->domain, kKVSSessionFetcherErrorDomain);
        QCOMPARE(outcome.error->code, qint64(KVSSessionFetcherErrorDownloadFailed));
        QCOMPARE(outcome.error->userInfo.value(kNSURLErrorFailingURLStringErrorKey).toString(), QStringLiteral("(missing URL)"));
        QCOMPARE(log.names, QStringList{kKVSSessionFetcherCompletionInvokedNotification});
    }

    void onlySecureOrPermittedSchemesAreFetched_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowLocalhost");
        QTest::addColumn<QStringList>("insecureSchemes");
        QTest::addColumn<bool>("passes");
        const QString loopback = QStringLiteral("http://127.0.0.1:%1/x");
        QTest::newRow("plain http to another host is refused") << QStringLiteral("http://example.invalid/x") << true
                                                              << QStringList{} << false;
        QTest::newRow("plain http to this machine needs the local-host permission") << loopback << false << QStringList{} << false;
        QTest::newRow("plain http to this machine with the permission") << loopback << true << QStringList{} << true;
        QTest::newRow("a listed scheme passes, whatever its case") << loopback << false << QStringList{QStringLiteral("HTTP")}
                                                                   << true;
        QTest::newRow("an unlisted scheme is refused") << QStringLiteral("ftp://example.invalid/x") << true << QStringList{} << false;
    }
    void onlySecureOrPermittedSchemesAreFetched()
    {
        QFETCH(QString, url);
        QFETCH(bool, allowLocalhost);
        QFETCH(QStringList, insecureSchemes);
        QFETCH(bool, passes);
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/x"), HttpReply::bytes(200, "ok"));
        auto fetcher = KVSSessionFetcher::fetcherWithURLString(url.contains(u'%') ? url.arg(server.port()) : url);
        fetcher->setAllowLocalhostRequest(allowLocalhost);
        fetcher->setAllowedInsecureSchemes(insecureSchemes);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        if (passes) {
            QVERIFY(!outcome.error);
            QCOMPARE(server.requestCount(), 1);
        } else {
            QCOMPARE(outcome.error->domain, kKVSSessionFetcherErrorDomain);
            QCOMPARE(outcome.error->code, qint64(KVSSessionFetcherErrorInsecureRequest));
            QCOMPARE(server.requestCount(), 0);
        }
    }

    void aRefusedFetchIsLoggedWithoutItsQuery()
    {
        static QStringList messages;
        messages.clear();
        const auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &message) {
            messages.append(message);
        });
        auto fetcher = KVSSessionFetcher::fetcherWithURLString(QStringLiteral("http://user:pw@example.invalid/p?key=secret#f"));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        const bool done = outcome.wait();
        qInstallMessageHandler(previous);
        QVERIFY(done);
        QCOMPARE(outcome.error->code, qint64(KVSSessionFetcherErrorInsecureRequest));
        const QString logged = messages.join(u'\n');
        QVERIFY2(logged.contains(u"example.invalid/p"), qPrintable(logged));
        QVERIFY(!logged.contains(u"secret"));
        QVERIFY(!logged.contains(u"pw"));
    }

    void aBodyMakesAGetAPost_data()
    {
        QTest::addColumn<QByteArray>("methodOverride");
        QTest::newRow("a plain GET with a body goes out as POST") << QByteArray();
        QTest::newRow("a GET override with a body still goes out as POST, header kept") << QByteArray("GET");
    }
    void aBodyMakesAGetAPost()
    {
        QFETCH(QByteArray, methodOverride);
        LoopbackHttpServer server;
        server.route("POST", QStringLiteral("/x"), HttpReply::empty(204));
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/x")));
        if (!methodOverride.isEmpty()) {
            fetcher->setRequestValue(methodOverride, "X-HTTP-Method-Override");
        }
        fetcher->setBodyData(QByteArray("form=1"));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(server.lastRequest().method, QByteArray("POST"));
        QCOMPARE(server.lastRequest().body, QByteArray("form=1"));
        QCOMPARE(server.lastRequest().header("X-HTTP-Method-Override"), methodOverride);
    }

    void aRunningFetchIgnoresChangesToItsRequest()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/s"), HttpReply::stall());
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/s")));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(server.waitForRequests(1));
        const auto before = fetcher->request();
        fetcher->setRequest(UrlRequest(QUrl(QStringLiteral("https://elsewhere.invalid/"))));
        fetcher->setRequestValue("v", "X-Late");
        fetcher->setAuthorizer(std::make_shared<BearerAuthorizer>());
        QCOMPARE(fetcher->request(), before);
        QVERIFY(!fetcher->authorizer());
        QVERIFY(server.respond(0, HttpReply::bytes(200, "done")));
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
    }

    void aSecondBeginLeavesTheRunningFetchAlone()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/s"), HttpReply::stall());
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/s")));
        NotificationLog log(fetcher.get());
        Outcome first;
        Outcome second;
        fetcher->beginFetchWithCompletionHandler(first.handler());
        QVERIFY(server.waitForRequests(1));
        fetcher->beginFetchWithCompletionHandler(second.handler());
        QVERIFY(second.wait());
        QCOMPARE(second.error->code, qint64(KVSSessionFetcherErrorDownloadFailed));
        QCOMPARE(first.calls, 0);
        QVERIFY(fetcher->isFetching());
        QCOMPARE(log.count(kKVSSessionFetcherStoppedNotification), 0);
        QVERIFY(server.respond(0, HttpReply::bytes(200, "first")));
        QVERIFY(first.wait());
        QCOMPARE(first.data, QByteArray("first"));
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(second.calls, 1);
    }

    void aSecondBeginDuringAuthorizationIsRefusedToo()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/me"), HttpReply::bytes(200, "me"));
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/me")));
        fetcher->setAuthorizer(std::make_shared<BearerAuthorizer>()); // answers on the next turn
        Outcome first;
        Outcome second;
        fetcher->beginFetchWithCompletionHandler(first.handler());
        fetcher->beginFetchWithCompletionHandler(second.handler());
        QVERIFY(first.wait());
        QVERIFY(second.wait());
        QVERIFY(!first.error);
        QCOMPARE(second.error->code, qint64(KVSSessionFetcherErrorDownloadFailed));
        QCOMPARE(server.requestCount(), 1);
    }

    void anErrorStatusHandsBackBodyAndStatusError()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/missing"), HttpReply::bytes(404, "no such thing", "text/plain"));
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/missing")));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.data, QByteArray("no such thing"));
        QCOMPARE(outcome.error->domain, kKVSSessionFetcherStatusDomain);
        QCOMPARE(outcome.error->code, 404);
        QCOMPARE(outcome.error->userInfo.value(kKVSSessionFetcherStatusDataKey).toByteArray(), QByteArray("no such thing"));
        QCOMPARE(outcome.error->userInfo.value(kKVSSessionFetcherStatusDataContentTypeKey).toString(), QStringLiteral("text/plain"));
    }

    void anEmptySuccessIsEmptyDataNotNone()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/empty"), HttpReply::bytes(200, ""));
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/empty")));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QVERIFY(outcome.data.has_value());
        QVERIFY(outcome.data->isEmpty());
    }

    void stoppingEndsWithOneStoppedNotification_data()
    {
        QTest::addColumn<bool>("triggersCompletion");
        QTest::newRow("a stopped fetch never calls back") << false;
        QTest::newRow("unless asked to: then it hears of the cancellation") << true;
    }
    void stoppingEndsWithOneStoppedNotification()
    {
        QFETCH(bool, triggersCompletion);
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/s"), HttpReply::stall());
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/s")));
        fetcher->setStopFetchingTriggersCompletionHandler(triggersCompletion);
        NotificationLog log(fetcher.get());
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(server.waitForRequests(1));
        fetcher->stopFetching();
        QVERIFY(waitUntil([&] { return log.count(kKVSSessionFetcherStoppedNotification) == 1; }));
        QVERIFY(waitUntil([&] { return !server.connectionOpen(0); }));
        if (triggersCompletion) {
            QVERIFY(outcome.wait());
            QCOMPARE(outcome.error->code, qint64(KVSSessionFetcherErrorUserCancelled));
            QCOMPARE(outcome.error->localizedDescription(), QStringLiteral("Operation cancelled"));
        } else {
            QVERIFY(fetcher->waitForCompletionWithTimeout(2));
            QCOMPARE(outcome.calls, 0);
        }
        QCOMPARE(log.count(kKVSSessionFetcherStartedNotification), 1);
        QCOMPARE(log.count(kKVSSessionFetcherStoppedNotification), 1);
    }

    void aDataFetchIntoAFileHandsBackNoData()
    {
        QTemporaryDir dir;
        const QString destination = dir.filePath(QStringLiteral("sub/out.txt"));
        auto fetcher = KVSSessionFetcher::fetcherWithURLString(QStringLiteral("data:text/plain,written"));
        fetcher->setDestinationFileURL(destination);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QVERIFY(!outcome.data);
        QFile file(destination);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("written"));
    }

    void anAuthorizerSignsTheRequest_data()
    {
        QTest::addColumn<bool>("delegateForm");
        QTest::newRow("through a completion") << false;
        QTest::newRow("through a delegate call") << true;
    }
    void anAuthorizerSignsTheRequest()
    {
        QFETCH(bool, delegateForm);
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/me"), HttpReply::bytes(200, "me"));
        auto authorizer = std::make_shared<BearerAuthorizer>();
        authorizer->delegateForm = delegateForm;
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/me")));
        fetcher->setAuthorizer(authorizer);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(server.lastRequest().bearerToken(), QByteArray("t1"));
    }

    void anAuthorizerFailureEndsTheFetchBeforeItStarts()
    {
        LoopbackHttpServer server;
        auto authorizer = std::make_shared<BearerAuthorizer>();
        authorizer->failWith = tavi::Error(QStringLiteral("vev.odavu.test"), -10);
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/me")));
        fetcher->setAuthorizer(authorizer);
        NotificationLog log(fetcher.get());
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QCOMPARE(*outcome.error, *authorizer->failWith);
        QCOMPARE(server.requestCount(), 0);
        QCOMPARE(log.names, QStringList{kKVSSessionFetcherCompletionInvokedNotification});
        QVERIFY(!fetcher->authorizer());
    }

    void theUserAgentComesFromTheProvider()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/ua"), HttpReply::empty(204));
        auto plain = loopbackFetcher(server.url(QStringLiteral("/ua")));
        Outcome first;
        plain->beginFetchWithCompletionHandler(first.handler());
        QVERIFY(first.wait());
        QCOMPARE(server.lastRequest().header("User-Agent"), QByteArray("Mozilla/5.0")); // what Qt sends

        auto provided = loopbackFetcher(server.url(QStringLiteral("/ua")));
        provided->setUserAgentProvider(std::make_shared<KVSUserAgentStringProvider>(QStringLiteral("app/1 (x)")));
        Outcome second;
        provided->beginFetchWithCompletionHandler(second.handler());
        QVERIFY(second.wait());
        QCOMPARE(server.lastRequest().header("User-Agent"), QByteArray("app/1 (x)"));
    }

    void aBodyFileIsUploaded()
    {
        LoopbackHttpServer server;
        server.route("PUT", QStringLiteral("/up"), HttpReply::empty(201));
        QTemporaryDir dir;
        const QString body = dir.filePath(QStringLiteral("body.bin"));
        QFile file(body);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'f'));
        file.close();
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/up")));
        UrlRequest request = *fetcher->request();
        request.httpMethod = "PUT";
        fetcher->setRequest(request);
        fetcher->setBodyFileURL(body);
        qint64 sent = 0;
        fetcher->setSendProgressBlock([&](qint64, qint64 total, qint64) { sent = total; });
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(server.lastRequest().body, QByteArray(4096, 'f'));
        QCOMPARE(sent, 4096);
        QCOMPARE(fetcher->bodyLength(), 4096);
    }

    void aMissingBodyFileFailsBeforeAnythingIsSent()
    {
        LoopbackHttpServer server;
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/up")));
        fetcher->setBodyFileURL(QStringLiteral("/nonexistent/body.bin"));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.error->domain, kNSCocoaErrorDomain);
        QCOMPARE(outcome.error->code, kFileReadNoSuchFileError);
        QCOMPARE(server.requestCount(), 0);
    }

    void aFinishedFetcherIsFreed()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/x"), HttpReply::bytes(200, "x"));
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/x")));
        std::weak_ptr<KVSSessionFetcher> weak = fetcher;
        std::weak_ptr<UrlSession> session;
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        session = fetcher->session();
        fetcher.reset(); // a running fetch keeps itself alive through its session
        QVERIFY(!weak.expired());
        QVERIFY(outcome.wait());
        QVERIFY(waitUntil([&] { return weak.expired() && session.expired(); }));
    }

    void waitingGivesUpAtTheDeadline()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/s"), HttpReply::stall());
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/s")));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(!fetcher->waitForCompletionWithTimeout(0.05));
        QVERIFY(server.respond(0, HttpReply::bytes(200, "now")));
        QVERIFY(fetcher->waitForCompletionWithTimeout(5));
        QCOMPARE(outcome.calls, 1);
    }
};

QTEST_GUILESS_MAIN(TestSessionFetcher)
#include "tst_session_fetcher.moc"
