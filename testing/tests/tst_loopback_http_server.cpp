/*
 * Drives LoopbackHttpServer, a local HTTP server that answers routed requests with scripted
 * replies and logs each request, from a real QNetworkAccessManager client. Each slot builds its
 * own server, routes a method and path to one reply or a list of them, sends requests, and then
 * checks what the client got and what the server logged, with requests indexed by arrival from 0.
 * The scripts cover JSON bodies, chunked streams with pauses, connections cut mid-reply, stalls
 * answered later with respond(), and TLS against the test CA. Replies are waited for with
 * waitUntil, or with runTask for the coroutine that reads a stream.
 */
#include "platform/core/Waker.h"
#include "testing/CoroTest.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/LoopbackTls.h"
#include "testing/Wait.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>

#include <memory>

using namespace std::chrono_literals;
using tavi::Waker;
using tavi::testing::HttpReply;
using tavi::testing::HttpRequest;
using tavi::testing::LoopbackHttpServer;
using tavi::testing::runTask;
using tavi::testing::waitUntil;

namespace {

// The outcome of one fetch; all defaults (status 0, NoError, empty body) mean the reply did not
// finish in time.
struct Fetched {
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
};

// On a timed-out wait it returns the defaults, and the reply is deleted either way when the
// unique_ptr goes out of scope.
Fetched fetch(QNetworkAccessManager &manager, const QUrl &url)
{
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
    if (!waitUntil([&] { return reply->isFinished(); })) {
        return {};
    }
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->error(), reply->readAll()};
}

// Reads the stream as it comes, noting how far the server had got when the
// first piece reached the client.
QCoro::Task<> readStream(QNetworkAccessManager &manager, LoopbackHttpServer &server)
{
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(server.url(QStringLiteral("/stream")))));
    // The Waker wakes on new data and on the end of the reply alike, so each next() ends as soon
    // as either happens.
    Waker progress;
    progress.wakeOn(reply.get(), &QNetworkReply::readyRead);
    progress.wakeOn(reply.get(), &QNetworkReply::finished);
    QByteArray received;
    // Reads until the first line, six bytes, has arrived; if next() yields false within 5 s the
    // loop gives up and the compare below reports what did come.
    while (received.size() < 6 && !reply->isFinished()) {
        if (reply->bytesAvailable() == 0 && !co_await progress.next(5s))
            break;
        received += reply->readAll();
    }
    CO_COMPARE(received, QByteArray("first\n"));
    // A single chunk written by the time the first line reached the client shows the server sends
    // each piece as it goes rather than the whole body at the end.
    CO_COMPARE(server.chunksWritten(0), 1);
    CO_VERIFY(!server.replyFinished(0));

    // Then waits for the end; the 500 ms pause before the second chunk keeps these two phases
    // apart.
    while (!reply->isFinished() && co_await progress.next(5s)) {
    }
    received += reply->readAll();
    CO_COMPARE(reply->error(), QNetworkReply::NoError);
    CO_COMPARE(received, QByteArray("first\nsecond\nthird\n"));
    CO_VERIFY(server.replyFinished(0));
}

} // namespace

class TestLoopbackHttpServer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aJsonPostIsLoggedAsSent()
    {
        LoopbackHttpServer server;
        server.route("POST", QStringLiteral("/v1/items"),
                     HttpReply::json(201, QJsonObject{{QStringLiteral("id"), QStringLiteral("a1")}}));
        QNetworkAccessManager manager;
        // The query is percent-encoded so the log can be checked for both the raw target and the
        // decoded value.
        QNetworkRequest request(server.url(QStringLiteral("/v1/items?mode=fast&q=a%20b")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        request.setRawHeader("Authorization", "Bearer tok-123");
        request.setRawHeader("X-Client-Version", "7");
        // The non-ASCII character makes the body check byte-exact and the JSON check decode UTF-8.
        const QByteArray body = R"({"text":"héllo","n":1})";

        std::unique_ptr<QNetworkReply> reply(manager.post(request, body));
        QVERIFY(waitUntil([&] { return reply->isFinished(); }));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
        QCOMPARE(reply->readAll(), QByteArray(R"({"id":"a1"})"));
        QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toString(), QStringLiteral("application/json"));

        QCOMPARE(server.requestCount(), 1);
        const auto logged = server.lastRequest();
        QCOMPARE(logged.method, QByteArray("POST"));
        QCOMPARE(logged.path, QStringLiteral("/v1/items"));
        QCOMPARE(logged.target, QByteArray("/v1/items?mode=fast&q=a%20b"));
        QCOMPARE(logged.queryValue(QStringLiteral("mode")), QStringLiteral("fast"));
        QCOMPARE(logged.queryValue(QStringLiteral("q")), QStringLiteral("a b"));
        // Header lookups ignore case: the request sent Authorization and X-Client-Version, which
        // are looked up here in lower case.
        QCOMPARE(logged.header("authorization"), QByteArray("Bearer tok-123"));
        QCOMPARE(logged.bearerToken(), QByteArray("tok-123"));
        QCOMPARE(logged.header("x-client-version"), QByteArray("7"));
        QCOMPARE(logged.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(logged.body, body);
        QCOMPARE(logged.json().object().value(QStringLiteral("text")).toString(), QStringLiteral("héllo"));
    }

    void aRequestNamingTheWholeURLIsReadByItsPath()
    {
        // What a client sends to the server when it takes it for its proxy.
        const auto request = HttpRequest::parseHead("GET http://origin.test/p?a=1 HTTP/1.1\r\nHost: origin.test\r\n");
        QVERIFY(request);
        QCOMPARE(request->target, QByteArray("http://origin.test/p?a=1"));
        // In absolute form the path is taken from the URL after its host, and the query is still
        // parsed.
        QCOMPARE(request->path, QStringLiteral("/p"));
        QCOMPARE(request->queryValue(QStringLiteral("a")), QStringLiteral("1"));
        // A target with neither a scheme nor a leading slash is refused.
        QVERIFY(!HttpRequest::parseHead("GET origin.test/p HTTP/1.1\r\n"));
    }

    void repliesAreTakenInOrderAndTheLastRepeats()
    {
        LoopbackHttpServer server;
        // Each request takes the next reply of the list, and once the list runs out the last reply
        // answers every further request: 503, then ready, then ready again.
        server.route("GET", QStringLiteral("/poll"),
                     QList<HttpReply>{HttpReply::bytes(503, "busy"), HttpReply::bytes(200, "ready")});
        QNetworkAccessManager manager;
        const QUrl poll = server.url(QStringLiteral("/poll?attempt=1"));

        QCOMPARE(fetch(manager, poll).status, 503);
        QCOMPARE(fetch(manager, poll).body, QByteArray("ready"));
        QCOMPARE(fetch(manager, poll).body, QByteArray("ready"));

        // An unrouted path gets a 404 whose JSON body names the error.
        const Fetched unknown = fetch(manager, server.url(QStringLiteral("/elsewhere")));
        QCOMPARE(unknown.status, 404);
        QCOMPARE(QJsonDocument::fromJson(unknown.body).object().value(QStringLiteral("error")).toString(),
                 QStringLiteral("not found"));
        // The 404 is logged like any other request, making four in all; requestsTo matches on the
        // path alone, so all three /poll?attempt=1 requests count.
        QCOMPARE(server.requestCount(), 4);
        QCOMPARE(server.requestsTo(QStringLiteral("/poll")).size(), 3);
    }

    void aChunkedReplyArrivesPieceByPiece()
    {
        LoopbackHttpServer server;
        // The pause only has to outlast one trip through the event loop.
        server.route(
            "GET", QStringLiteral("/stream"),
            HttpReply::chunked(200, {{0ms, "first\n"}, {500ms, "second\n"}, {0ms, "third\n"}}, "text/event-stream"));
        QNetworkAccessManager manager;
        runTask(readStream(manager, server));
    }

    void aBrokenReplyIsAnErrorForTheClient_data()
    {
        QTest::addColumn<HttpReply>("script");
        QTest::addColumn<QByteArray>("fullBody");
        const QByteArray body(1000, 'x');
        QTest::newRow("a body cut off after 100 of 1000 bytes") << HttpReply::dropMidBody(200, body, 100) << body;
        // Two chunks of 100 bytes; with finishChunks false the connection closes without the final
        // empty chunk, so the client gets at most the first 200 bytes and an error.
        HttpReply unfinished = HttpReply::chunked(200, {{0ms, body.left(100)}, {20ms, body.mid(100, 100)}});
        unfinished.finishChunks = false;
        QTest::newRow("a chunked stream closed before its last chunk") << unfinished << body.left(200);
        // No body is expected here, and the empty fullBody skips the body checks below.
        QTest::newRow("a connection closed without any reply") << HttpReply::closeWithoutReply() << QByteArray();
    }

    void aBrokenReplyIsAnErrorForTheClient()
    {
        QFETCH(HttpReply, script);
        QFETCH(QByteArray, fullBody);
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/file"), script);
        QNetworkAccessManager manager;

        const Fetched fetched = fetch(manager, server.url(QStringLiteral("/file")));
        QCOMPARE(fetched.error, QNetworkReply::RemoteHostClosedError);
        // Qt sends the request a second time when the first connection closed
        // without any reply, so only "at least once" holds here.
        QVERIFY(server.requestCount() >= 1);
        if (!fullBody.isEmpty()) {
            // Fewer than 1000 bytes shows the body was cut, and being a prefix of fullBody shows
            // that what did arrive is intact.
            QVERIFY(fetched.body.size() < 1000);
            QVERIFY(fullBody.startsWith(fetched.body));
        }
    }

    void aStalledReplyEndsInTheClientsTimeout()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/slow"), HttpReply::stall());
        QNetworkAccessManager manager;
        QNetworkRequest request(server.url(QStringLiteral("/slow")));
        // With no data for 200 ms Qt aborts the transfer, which it reports as
        // OperationCanceledError.
        request.setTransferTimeout(200);

        std::unique_ptr<QNetworkReply> reply(manager.get(request));
        QVERIFY(waitUntil([&] { return reply->isFinished(); }));
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        QCOMPARE(server.requestCount(), 1);
        // The server notices the client giving up, and a late answer goes nowhere.
        QVERIFY(waitUntil([&] { return !server.connectionOpen(0); }));
        // respond() returns false once the connection for request 0 has closed.
        QVERIFY(!server.respond(0, HttpReply::bytes(200, "too late")));
    }

    void aStalledRequestCanBeAnsweredLater()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/held"), HttpReply::stall());
        QNetworkAccessManager manager;

        std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(server.url(QStringLiteral("/held")))));
        // The stalled route holds request 0 open until respond() gives it a reply.
        QVERIFY(server.waitForRequests(1));
        QVERIFY(!reply->isFinished());
        QVERIFY(server.respond(0, HttpReply::bytes(200, "released")));
        QVERIFY(waitUntil([&] { return reply->isFinished(); }));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->readAll(), QByteArray("released"));
    }

    void itAlsoServesOverTls()
    {
        LoopbackHttpServer server(tavi::testing::loopbackServerTls());
        server.route("GET", QStringLiteral("/secure"), HttpReply::bytes(200, "over tls"));
        QCOMPARE(server.url().scheme(), QStringLiteral("https"));
        QNetworkAccessManager manager;
        QNetworkRequest request(server.url(QStringLiteral("/secure")));
        request.setSslConfiguration(tavi::testing::clientTlsTrustingTestCa());
        std::unique_ptr<QNetworkReply> reply(manager.get(request));
        QVERIFY(waitUntil([&] { return reply->isFinished(); }));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->readAll(), QByteArray("over tls"));
        QCOMPARE(server.lastRequest().path, QStringLiteral("/secure"));

        // Without the test CA the client refuses the certificate and the server stays up.
        QNetworkAccessManager untrusting; // Qt keeps a host's TLS settings with its connections
        std::unique_ptr<QNetworkReply> refused(untrusting.get(QNetworkRequest(server.url(QStringLiteral("/secure")))));
        QVERIFY(waitUntil([&] { return refused->isFinished(); }));
        QCOMPARE(refused->error(), QNetworkReply::SslHandshakeFailedError);
        // The TLS handshake fails before any request is sent, so the count stays at the one
        // request from the trusting client.
        QCOMPARE(server.requestCount(), 1);
    }
};

QTEST_GUILESS_MAIN(TestLoopbackHttpServer)
#include "tst_loopback_http_server.moc"
