// The loopback redirect listener over raw sockets: where it listens, how it parses
// split and pipelined requests, what it answers for a redirect, and how it refuses
// malformed or oversized input.
#include "Odavu/ODRAuthorizationService.h"
#include "Odavu/ODRErrorUtilities.h"
#include "RiziriRuriDe/HTTPServer.h"
#include "RiziriRuriDe/ODRRedirectHTTPHandler.h"
#include "platform/core/WaitWhile.h"
#include "testing/Wait.h"

#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <array>

using tavi::Error;
using tavi::testing::waitUntil;

namespace {

// Shows nothing: the test plays the browser.
class SilentUserAgent : public ODRExternalUserAgent {
public:
    // Reports the request as presented without showing anything, so the authorization flow goes on
    // waiting for the redirect.
    bool presentExternalUserAgentRequest(const ODRExternalUserAgentRequest &,
                                         const std::shared_ptr<ODRExternalUserAgentSession> &) override
    {
        return true;
    }
    // Dismisses at once, calling the completion in place.
    void dismissExternalUserAgentAnimated(bool, std::function<void()> completion) override
    {
        if (completion)
            completion();
    }
};

class FakeFlow : public ODRExternalUserAgentSession {
public:
    // With accept false, the flow refuses every URL, and the handler answers 404 while keeping the
    // flow.
    bool accept = true;
    QList<QUrl> urls;
    std::optional<Error> failure;
    void cancelWithCompletion(std::function<void()> completion) override
    {
        if (completion)
            completion();
    }
    bool resumeExternalUserAgentFlowWithURL(const QUrl &URL, Error *) override
    {
        // Each URL passed in is kept, so a test can check exactly which redirects reached the
        // flow.
        urls.append(URL);
        return accept;
    }
    void failExternalUserAgentFlowWithError(const Error &error) override { failure = error; }
};

// Answers every request with a megabyte.
class LargeAnswers : public HTTPConnectionDelegate {
public:
    // A 200 response with a 1 MiB body and a matching Content-Length.
    static HTTPMessage answer()
    {
        HTTPMessage response = HTTPMessage::response(200);
        const QByteArray body(1024 * 1024, 'x');
        response.setHeader("Content-Length", QByteArray::number(body.size()));
        response.body = body;
        return response;
    }
    // The full serialized size of one answer, so a peer knows it has read all answers once it
    // holds kRequests times this many bytes.
    static qint64 answerBytes() { return answer().serialized().size(); }

    int given = 0;
    void didReceiveRequest(HTTPConnection &, const std::shared_ptr<HTTPServerRequest> &request) override
    {
        ++given;
        request->setResponse(answer());
    }
};

// Sends bytes and collects everything the server answers until it closes or the
// expected amount arrived.
struct RawClient {
    QTcpSocket socket;
    QByteArray received;

    bool connectTo(quint16 port, const QHostAddress &address = QHostAddress::LocalHost)
    {
        // readyRead is connected before connecting, so no answer bytes are missed. connectTo
        // returns false when the connection is refused or not made within 5 seconds.
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] { received += socket.readAll(); });
        socket.connectToHost(address, port);
        return socket.waitForConnected(5000);
    }
    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    bool waitForResponses(int count)
    {
        // Counts only "HTTP/1.1 " status lines, so an HTTP/1.0 answer would never satisfy this.
        return waitUntil([&] { return received.count("HTTP/1.1 ") >= count && completeBodies(); });
    }
    bool completeBodies() const
    {
        // Uses the last head and the last Content-Length seen. For example, a head ending at index
        // 100 with Content-Length: 20 is complete once 124 bytes have arrived. 16 is the length of
        // "Content-Length: ".
        const qsizetype head = received.lastIndexOf("\r\n\r\n");
        if (head < 0)
            return false;
        const qsizetype lengthAt = received.lastIndexOf("Content-Length: ");
        // An answer with no Content-Length counts as complete as soon as its head has arrived.
        if (lengthAt < 0)
            return true;
        const qint64 length =
            received.mid(lengthAt + 16, received.indexOf("\r\n", lengthAt) - lengthAt - 16).toLongLong();
        return received.size() - (head + 4) >= length;
    }
    bool waitForClose()
    {
        return waitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; });
    }
};

// Waits on the event loop itself, looking after every event: thousands of small
// answers, each a turn of the loop, would take long with a wait that polls.
bool answeredInTurn(const std::function<bool()> &done)
{
    return tavi::waitWhile(
        std::chrono::steady_clock::now() + std::chrono::seconds(20), [&] { return !done(); },
        std::chrono::milliseconds(50));
}

// A server that answers every request with a megabyte, and a peer that pipelines its
// requests and leaves the answers unread until told to read them.
struct AnswersLeftUnread {
    // Forty 1 MiB answers, far more than the 64 KiB maxUnsentBytes the tests set.
    static constexpr int kRequests = 40;
    HTTPServer server;
    LargeAnswers answers;
    QTcpSocket peer;
    QPointer<HTTPConnection> connection;
    qint64 received = 0;

    explicit AnswersLeftUnread(HTTPServerLimits limits) : server(nullptr, limits)
    {
        server.setConnectionDelegate(&answers);
    }
    // Sends every request and waits until the connection stops reading.
    bool sendAndWaitForThePause()
    {
        if (!server.start(nullptr))
            return false;
        // Qt on the peer's side stops taking bytes in once this much is unread.
        peer.setReadBufferSize(1024);
        peer.connectToHost(QHostAddress::LocalHost, server.port());
        if (!peer.waitForConnected(5000))
            return false;
        // All requests go out in a single write, pipelined on one connection.
        peer.write(QByteArray("GET / HTTP/1.1\r\nHost: h\r\n\r\n").repeated(kRequests));
        if (!waitUntil([&] { return server.connections().size() == 1; }))
            return false;
        connection = server.connections().first();
        // connection is a QPointer, so a connection that closed reads as null and the wait runs
        // out instead of passing.
        return answeredInTurn([&] { return connection && connection->readingPaused(); });
    }
    // Reads until every answer has come.
    bool readEveryAnswer()
    {
        // A read buffer size of 0 lifts Qt's limit.
        peer.setReadBufferSize(0);
        QObject::connect(&peer, &QTcpSocket::readyRead, &peer, [&] { received += peer.readAll().size(); });
        // Bytes already buffered before this connection was made raise no new readyRead, so they
        // are counted here.
        received += peer.readAll().size();
        return answeredInTurn([&] { return received == kRequests * LargeAnswers::answerBytes(); });
    }
};

QByteArray redirect(quint16 port, const QByteArray &query = "code=c&state=s")
{
    // A GET for the root with the given query and a Host header naming the loopback port.
    return QByteArray("GET /?" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n");
}

} // namespace

class TestRrdLoopbackListener : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void listensOnLoopbackOnOnePort()
    {
        ODRRedirectHTTPHandler handler;
        Error error;
        const auto url = handler.startHTTPListener(&error);
        QVERIFY(url);
        QCOMPARE(url->scheme(), QStringLiteral("http"));
        QCOMPARE(url->host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(url->path(), QStringLiteral("/"));
        QVERIFY(url->port() > 0);
        // The advertised URL's port is the one the server bound. IPv6 is tried only when the
        // server has a socket for it.
        QCOMPARE(quint16(url->port()), handler.server()->port());
        if (handler.server()->hasIPv6Socket()) {
            RawClient v6;
            QVERIFY(v6.connectTo(quint16(url->port()), QHostAddress::LocalHostIPv6));
        }
    }

    void aRedirectReachesTheFlowAndEndsTheListener_data()
    {
        QTest::addColumn<std::optional<QUrl>>("successURL");
        QTest::addColumn<int>("status");
        QTest::newRow("without a success page the browser gets 200") << std::optional<QUrl>() << 200;
        QTest::newRow("with a success page the browser is sent there")
            << std::optional<QUrl>(QUrl(QStringLiteral("https://example.test/done"))) << 302;
    }

    void aRedirectReachesTheFlowAndEndsTheListener()
    {
        QFETCH(std::optional<QUrl>, successURL);
        QFETCH(int, status);
        ODRRedirectHTTPHandler handler(successURL);
        const auto url = handler.startHTTPListener(nullptr);
        QVERIFY(url);
        auto flow = std::make_shared<FakeFlow>();
        handler.setCurrentAuthorizationFlow(flow);
        const quint16 port = quint16(url->port());

        RawClient client;
        QVERIFY(client.connectTo(port));
        client.send(redirect(port));
        QVERIFY(client.waitForResponses(1));
        // The status line carries an empty reason phrase, hence the space before CRLF.
        QVERIFY(client.received.startsWith(QByteArray("HTTP/1.1 " + QByteArray::number(status) + " \r\n")));
        QVERIFY(client.received.endsWith(ODRRedirectHTTPHandler::completeBody));
        QCOMPARE(client.received.contains("Location: https://example.test/done"), status == 302);
        // The flow gets the redirect's full URL, including the loopback host, port and query.
        QCOMPARE(flow->urls, QList<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:%1/?code=c&state=s").arg(port))});
        QVERIFY(!handler.currentAuthorizationFlow());

        // The listener is gone: a second redirect finds nobody.
        RawClient late;
        // Either the connection is refused, or the comma expression sends the redirect and then
        // sees the connection closed.
        QVERIFY(!late.connectTo(port) || (late.send(redirect(port)), late.waitForClose()));
    }

    void answersWhatItCannotUse()
    {
        ODRRedirectHTTPHandler handler;
        const quint16 port = quint16(handler.startHTTPListener(nullptr)->port());

        RawClient noFlow;
        QVERIFY(noFlow.connectTo(port));
        noFlow.send(redirect(port));
        QVERIFY(noFlow.waitForResponses(1));
        // With no flow set, a redirect is answered 400 with noFlowBody.
        QVERIFY(noFlow.received.startsWith("HTTP/1.1 400 \r\n"));
        QVERIFY(noFlow.received.endsWith(ODRRedirectHTTPHandler::noFlowBody));

        auto flow = std::make_shared<FakeFlow>();
        flow->accept = false;
        handler.setCurrentAuthorizationFlow(flow);
        RawClient refused;
        QVERIFY(refused.connectTo(port));
        refused.send(redirect(port, "x=1"));
        QVERIFY(refused.waitForResponses(1));
        QVERIFY(refused.received.startsWith("HTTP/1.1 404 \r\n"));
        QVERIFY(refused.received.endsWith(ODRRedirectHTTPHandler::invalidRedirectBody));
        // A refused redirect gets 404, and the flow stays current.
        QCOMPARE(handler.currentAuthorizationFlow(), flow);
    }

    void onlyTheAnswerToTheSignInEndsItAndLaterRequestsFindNoFlow()
    {
        ODRRedirectHTTPHandler handler;
        const auto base = handler.startHTTPListener(nullptr);
        QVERIFY(base);
        const quint16 port = quint16(base->port());
        const ODRServiceConfiguration configuration(QUrl(QStringLiteral("https://op.test/auth")),
                                                    QUrl(QStringLiteral("https://op.test/token")));
        const auto request =
            ODRAuthorizationRequest::withScopes(configuration, QStringLiteral("client"), std::nullopt,
                                                {QStringLiteral("openid")}, *base, QStringLiteral("code"));
        int answers = 0;
        std::optional<ODRAuthorizationResponse> response;
        // A real authorization request is presented, so its state is the one the handler checks
        // redirects against.
        handler.setCurrentAuthorizationFlow(ODRAuthorizationService::presentAuthorizationRequest(
            request, std::make_shared<SilentUserAgent>(), [&](auto r, auto) {
                ++answers;
                response = r;
            }));

        // Another local process knocks with a state of its own: turned away, flow kept.
        RawClient forger;
        QVERIFY(forger.connectTo(port));
        forger.send(redirect(port, "error=access_denied&state=forged"));
        QVERIFY(forger.waitForResponses(1));
        QVERIFY(forger.received.startsWith("HTTP/1.1 400 \r\n"));
        QVERIFY(forger.received.endsWith(ODRRedirectHTTPHandler::foreignRedirectBody));
        // A redirect with a foreign state gets 400 and never reaches the response callback.
        QCOMPARE(answers, 0);
        QVERIFY(handler.currentAuthorizationFlow());

        // The browser's answer ends it; its next request on the same connection (a
        // favicon, say) finds no flow.
        RawClient browser;
        QVERIFY(browser.connectTo(port));
        // The request's own state makes this the answer that ends the flow.
        browser.send(redirect(port, "code=c&state=" + request.state()->toUtf8()));
        QVERIFY(browser.waitForResponses(1));
        QVERIFY(browser.received.startsWith("HTTP/1.1 200 \r\n"));
        QVERIFY(waitUntil([&] { return answers == 1; }));
        QCOMPARE(response->authorizationCode(), std::optional<QString>(QStringLiteral("c")));
        browser.send("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n");
        QVERIFY(browser.waitForResponses(2));
        // Only the last answer's status line is checked, since received holds both answers.
        QVERIFY(browser.received.mid(browser.received.lastIndexOf("HTTP/1.1 ")).startsWith("HTTP/1.1 400 \r\n"));
        QVERIFY(browser.received.endsWith(ODRRedirectHTTPHandler::noFlowBody));
        QCOMPARE(answers, 1);
    }

    void parsesSplitAndPipelinedRequests()
    {
        ODRRedirectHTTPHandler handler;
        const quint16 port = quint16(handler.startHTTPListener(nullptr)->port());
        auto flow = std::make_shared<FakeFlow>();
        flow->accept = false;
        handler.setCurrentAuthorizationFlow(flow);
        RawClient client;
        QVERIFY(client.connectTo(port));
        const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
        // The head is cut inside a header name. qWait(0) lets the server read this first piece on
        // its own.
        client.send("POST /?a=1 HTTP/1.1\r\n" + host + "Content-Len");
        QTest::qWait(0);
        client.send("gth: 5\r\n\r\nhel");
        // "hel" plus "lo" fill Content-Length 5 exactly, so "GET" starts the second request in the
        // same write.
        client.send("loGET /?b=2 HTTP/1.1\r\n" + host + "\r\n");
        QVERIFY(client.waitForResponses(2));
        // accept is false, so the flow stays current and both requests reach it.
        QCOMPARE(flow->urls.size(), 2);
        QCOMPARE(flow->urls.at(0).query(), QStringLiteral("a=1"));
        QCOMPARE(flow->urls.at(1).query(), QStringLiteral("b=2"));
    }

    void withoutAHandlerItAnswersByVersion_data()
    {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QByteArray>("statusLine");
        QTest::newRow("HTTP/1.1 gets 500") << QByteArray("HTTP/1.1") << QByteArray("HTTP/1.1 500 \r\n");
        QTest::newRow("HTTP/1.0 gets 505 in its own version")
            << QByteArray("HTTP/1.0") << QByteArray("HTTP/1.0 505 \r\n");
    }

    void withoutAHandlerItAnswersByVersion()
    {
        QFETCH(QByteArray, version);
        QFETCH(QByteArray, statusLine);
        HTTPServer server;
        QVERIFY(server.start(nullptr));
        RawClient client;
        QVERIFY(client.connectTo(server.port()));
        client.send("GET / " + version + "\r\nHost: x\r\n\r\n");
        // The wait is only for the end of the head, because an HTTP/1.0 status line would not be
        // counted by waitForResponses.
        QVERIFY(waitUntil([&] { return client.received.contains("\r\n\r\n"); }));
        QVERIFY(client.received.startsWith(statusLine));
    }

    void refusesMalformedAndOversizedInput_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("status");
        // Input the connection cannot read on from is answered and the connection ends; a
        // well-formed request is answered and the connection stays.
        QTest::addColumn<bool>("connectionEnds");
        QTest::newRow("a head beyond the cap gets 431")
            << QByteArray("GET / HTTP/1.1\r\nX-Fill: " + QByteArray(HTTPConnection::kMaxHeadBytes + 10, 'a')) << 431
            << true;
        QTest::newRow("a body beyond the cap gets 413")
            << QByteArray("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 999999999\r\n\r\n") << 413 << true;
        QTest::newRow("a negative length gets 400")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n") << 400 << true;
        QTest::newRow("a non-numeric length gets 400")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n") << 400 << true;
        QTest::newRow("a malformed start line gets 400") << QByteArray("NONSENSE\r\n\r\n") << 400 << true;
        QTest::newRow("a header without a colon gets 400")
            << QByteArray("GET / HTTP/1.1\r\nbroken\r\n\r\n") << 400 << true;
        QTest::newRow("a redirect without Host gets 400 and is not matched")
            << QByteArray("GET /?code=c HTTP/1.1\r\n\r\n") << 400 << false;
    }

    void refusesMalformedAndOversizedInput()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, status);
        QFETCH(bool, connectionEnds);
        ODRRedirectHTTPHandler handler;
        const quint16 port = quint16(handler.startHTTPListener(nullptr)->port());
        auto flow = std::make_shared<FakeFlow>();
        handler.setCurrentAuthorizationFlow(flow);
        RawClient client;
        QVERIFY(client.connectTo(port));
        client.send(bytes);
        // After a close, the answer checked below is the one that arrived before it.
        if (connectionEnds)
            QVERIFY(client.waitForClose());
        else
            QVERIFY(client.waitForResponses(1));
        QVERIFY2(client.received.startsWith(QByteArray("HTTP/1.1 " + QByteArray::number(status) + " \r\n")),
                 client.received.left(40).constData());
        // In no row does the flow receive a URL.
        QVERIFY(flow->urls.isEmpty());
    }

    void connectionsPastTheLimitAreClosedAsTheyArrive()
    {
        HTTPServerLimits limits;
        // Two connections at most; a third is closed as it arrives.
        limits.maxConnections = 2;
        ODRRedirectHTTPHandler handler(std::nullopt, limits);
        const quint16 port = quint16(handler.startHTTPListener(nullptr)->port());
        HTTPServer *server = handler.server();
        RawClient first;
        RawClient second;
        QVERIFY(first.connectTo(port) && second.connectTo(port));
        QVERIFY(waitUntil([&] { return server->connections().size() == 2; }));

        RawClient third;
        QVERIFY(third.connectTo(port));
        QVERIFY(third.waitForClose());
        // Those within the limit are still served.
        second.send(redirect(port));
        QVERIFY(second.waitForResponses(1));

        // A place that frees up takes the next one.
        first.socket.disconnectFromHost();
        // The place is free only once the server has dropped the first connection from its list.
        QVERIFY(waitUntil([&] { return server->connections().size() == 1; }));
        RawClient fourth;
        QVERIFY(fourth.connectTo(port));
        fourth.send(redirect(port));
        QVERIFY(fourth.waitForResponses(1));
    }

    void aConnectionIdleForTooLongIsClosed_data()
    {
        QTest::addColumn<bool>("asksFirst");
        QTest::newRow("one that never says a word") << false;
        QTest::newRow("one that has had its answer") << true;
    }

    void aConnectionIdleForTooLongIsClosed()
    {
        QFETCH(bool, asksFirst);
        HTTPServerLimits limits;
        // Both a silent connection and one that already has its answer are closed after 200 ms
        // without traffic.
        limits.idleTimeout = std::chrono::milliseconds(200);
        ODRRedirectHTTPHandler handler(std::nullopt, limits);
        const quint16 port = quint16(handler.startHTTPListener(nullptr)->port());
        RawClient client;
        QVERIFY(client.connectTo(port));
        if (asksFirst) {
            client.send(redirect(port));
            QVERIFY(client.waitForResponses(1));
        }
        QVERIFY(client.waitForClose());
        QVERIFY(waitUntil([&] { return handler.server()->connections().isEmpty(); }));
    }

    // Peers that send a byte now and then, well within the idle time, hold every place
    // only as long as one request may take to come in; then the browser's redirect finds
    // a place and is answered.
    void peersThatDripTheirRequestsLoseTheirPlacesAndTheRedirectIsAnswered_data()
    {
        QTest::addColumn<QByteArray>("whole");   // sent at once
        QTest::addColumn<QByteArray>("dripped"); // then a byte at a time
        QTest::newRow("a head sent a byte at a time")
            << QByteArray() << QByteArray("GET /?code=c&state=s HTTP/1.1\r\nX-Pad: " + QByteArray(4096, 'a'));
        QTest::newRow("a body sent a byte at a time after its whole head")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: 4096\r\n\r\n") << QByteArray(4096, 'b');
        QTest::newRow("a second request sent a byte at a time after a whole first one")
            << QByteArray("GET /first HTTP/1.1\r\n\r\n")
            << QByteArray("GET /second HTTP/1.1\r\nX-Pad: " + QByteArray(4096, 'a'));
    }

    void peersThatDripTheirRequestsLoseTheirPlacesAndTheRedirectIsAnswered()
    {
        QFETCH(QByteArray, whole);
        QFETCH(QByteArray, dripped);
        HTTPServerLimits limits;
        limits.maxConnections = 2;
        // At one byte per 20 ms, a 4096-byte drip would take about 82 seconds, while the 300 ms
        // request timeout cuts each dripper off after roughly 15 bytes.
        limits.requestTimeout = std::chrono::milliseconds(300);
        ODRRedirectHTTPHandler handler(std::nullopt, limits);
        const quint16 port = quint16(handler.startHTTPListener(nullptr)->port());
        HTTPServer *server = handler.server();

        std::array<RawClient, 2> drippers;
        for (RawClient &dripper : drippers) {
            QVERIFY(dripper.connectTo(port));
            dripper.send(whole + dripped.left(1));
        }
        QVERIFY(waitUntil([&] { return server->connections().size() == 2; }));
        // The first dripped byte went out with the whole part.
        qsizetype sent = 1;
        QTimer drip;
        drip.setInterval(std::chrono::milliseconds(20));
        QObject::connect(&drip, &QTimer::timeout, &drip, [&] {
            for (RawClient &dripper : drippers) {
                // Closed sockets get no more bytes, but sent still counts each round.
                if (dripper.socket.state() == QAbstractSocket::ConnectedState)
                    dripper.send(dripped.mid(sent, 1));
            }
            ++sent;
        });
        drip.start();

        // Each is told it took too long, and closed.
        for (RawClient &dripper : drippers) {
            QVERIFY(dripper.waitForClose());
            QVERIFY(dripper.received.contains("HTTP/1.1 408 "));
        }
        // Shows the drippers were cut off before their requests were complete.
        QVERIFY(sent < dripped.size());
        QVERIFY(waitUntil([&] { return server->connections().isEmpty(); }));

        auto flow = std::make_shared<FakeFlow>();
        handler.setCurrentAuthorizationFlow(flow);
        RawClient browser;
        QVERIFY(browser.connectTo(port));
        browser.send(redirect(port));
        QVERIFY(browser.waitForResponses(1));
        QVERIFY(browser.received.startsWith("HTTP/1.1 200 "));
        QCOMPARE(flow->urls.size(), 1);
    }

    // A peer that pipelines requests and never reads the answers: the connection stops
    // reading instead of holding ever more answers, and goes on once they are taken.
    // The answers are large, so they outgrow what the kernel's buffers hold.
    void aPeerThatLeavesItsAnswersUnreadIsNoLongerRead()
    {
        HTTPServerLimits limits;
        // Answers waiting to be sent are capped at 64 KiB, so the connection stops reading long
        // before all forty are answered.
        limits.maxUnsentBytes = 64 * 1024;
        AnswersLeftUnread rig(limits);
        QVERIFY(rig.sendAndWaitForThePause());
        // Fewer answers than requests shows that reading paused before every request was parsed.
        QVERIFY(rig.answers.given < AnswersLeftUnread::kRequests);

        // Once the peer reads, every request is answered.
        QVERIFY(rig.readEveryAnswer());
        QCOMPARE(rig.answers.given, AnswersLeftUnread::kRequests);
        // Once the answers are taken, reading resumes.
        QVERIFY(!rig.connection->readingPaused());
    }

    // While a peer leaves its answers unread this side reads nothing, so the requests
    // it has sent are not late: they are answered once it reads, however long that
    // took. A second peer, begun after the pause and timed out, shows the request time
    // has passed.
    void requestsWaitingOnTheirOwnUnreadAnswersAreNotTimedOut()
    {
        HTTPServerLimits limits;
        limits.maxUnsentBytes = 64 * 1024;
        // 100 ms is far shorter than the pause lasts, yet the paused requests are not timed out.
        limits.requestTimeout = std::chrono::milliseconds(100);
        AnswersLeftUnread rig(limits);
        QVERIFY(rig.sendAndWaitForThePause());

        RawClient late;
        QVERIFY(late.connectTo(rig.server.port()));
        // One byte of a request that never completes, so this peer must be timed out.
        late.send("G");
        QVERIFY(late.waitForClose());
        QVERIFY(late.received.startsWith("HTTP/1.1 408 "));
        // The paused connection is still open after the late peer's timeout has passed.
        QVERIFY(rig.connection && rig.connection->isValid());

        QVERIFY(rig.readEveryAnswer());
        QCOMPARE(rig.answers.given, AnswersLeftUnread::kRequests);
    }

    void cancellingFailsTheWaitingFlow()
    {
        ODRRedirectHTTPHandler handler;
        const quint16 port = quint16(handler.startHTTPListener(nullptr)->port());
        auto flow = std::make_shared<FakeFlow>();
        handler.setCurrentAuthorizationFlow(flow);
        handler.cancelHTTPListener();
        QVERIFY(flow->failure);
        // Cancelling fails the waiting flow with a program-cancelled code and this description,
        // drops it from the handler, and stops the listener.
        QCOMPARE(flow->failure->code, ODRGeneralErrorProgramCanceledFlow);
        QCOMPARE(flow->failure->localizedDescription(),
                 QStringLiteral("The HTTP listener was cancelled programmatically."));
        QVERIFY(!handler.currentAuthorizationFlow());
        RawClient late;
        QVERIFY(!late.connectTo(port) || late.waitForClose());
    }
};

// Runs the test class without a GUI application.
QTEST_GUILESS_MAIN(TestRrdLoopbackListener)
#include "tst_rrd_loopback_listener.moc"
