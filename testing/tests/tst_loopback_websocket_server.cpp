/*
 * Drives LoopbackWebSocketServer from a QWebSocket client: handlers set on the server answer the
 * upgrade, greet each new connection and react to text, while the server logs each handshake
 * request and each message per connection, indexed from 0. Tests wait on the server's counts of
 * handshakes, connections, messages and disconnects, and on client state or signals through
 * waitUntil, and only then read the logs. One slot covers four ways a connection can end and what
 * each side records; two more cover an upgrade refused with an HTTP status and one left
 * unanswered.
 */
#include "testing/LoopbackWebSocketServer.h"
#include "testing/Wait.h"

#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>

using namespace std::chrono_literals;
using tavi::testing::LoopbackWebSocketServer;
using tavi::testing::waitUntil;
using tavi::testing::WebSocketConnection;
using tavi::testing::WebSocketHandshakeReply;

namespace {

enum class Ending { ServerDrops, ServerCloses, ClientCloses, ClientVanishes };

// Used by the ServerCloses row and checked as a number on the client side.
constexpr auto kServerCloseCode = static_cast<QWebSocketProtocol::CloseCode>(4001);

} // namespace

Q_DECLARE_METATYPE(Ending)

class TestLoopbackWebSocketServer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theHandshakeAndEveryMessageAreLogged()
    {
        LoopbackWebSocketServer server;
        // The greeting goes out on connect and each text is echoed 10 ms later; no binary handler
        // is set, and the client expects only the greeting and two echoes.
        server.setConnectedHandler([](WebSocketConnection &connection) { connection.send(QStringLiteral("welcome")); });
        server.setTextHandler([](WebSocketConnection &connection, const QString &text) {
            connection.sendLater(QStringLiteral("echo:") + text, 10ms);
        });

        QWebSocket client;
        QStringList received;
        connect(&client, &QWebSocket::textMessageReceived, this,
                [&received](const QString &text) { received.append(text); });
        QNetworkRequest request(server.url(QStringLiteral("/v1/realtime?model=m-1&note=a%20b")));
        request.setRawHeader("Authorization", "Bearer tok-9");
        request.setRawHeader("X-Session-Kind", "dictation");
        client.open(request);
        QVERIFY(waitUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }));

        client.sendTextMessage(QStringLiteral("one"));
        // The explicit length keeps the leading zero byte, where a plain C string would end.
        client.sendBinaryMessage(QByteArray("\x00\x01two", 5));
        client.sendTextMessage(QStringLiteral("three"));
        // Waits until connection 0 has logged three messages before the log is read.
        QVERIFY(server.waitForMessages(0, 3));
        QVERIFY(waitUntil([&] { return received.size() == 3; }));
        QCOMPARE(received,
                 (QStringList{QStringLiteral("welcome"), QStringLiteral("echo:one"), QStringLiteral("echo:three")}));

        QCOMPARE(server.handshakeCount(), 1);
        QCOMPARE(server.connectionCount(), 1);
        const WebSocketConnection &connection = server.connection(0);
        QCOMPARE(connection.handshake().method, QByteArray("GET"));
        QCOMPARE(connection.handshake().path, QStringLiteral("/v1/realtime"));
        QCOMPARE(connection.handshake().queryValue(QStringLiteral("model")), QStringLiteral("m-1"));
        QCOMPARE(connection.handshake().queryValue(QStringLiteral("note")), QStringLiteral("a b"));
        QCOMPARE(connection.handshake().bearerToken(), QByteArray("tok-9"));
        QCOMPARE(connection.handshake().header("x-session-kind"), QByteArray("dictation"));

        const auto &messages = connection.messages();
        QCOMPARE(messages.size(), 3);
        QCOMPARE(messages[0].text, QStringLiteral("one"));
        QVERIFY(messages[1].binary);
        QCOMPARE(messages[1].data, QByteArray("\x00\x01two", 5));
        QCOMPARE(messages[2].text, QStringLiteral("three"));
        // Timestamps follow arrival order, so they never decrease along the log.
        QVERIFY(messages[0].receivedAt <= messages[1].receivedAt && messages[1].receivedAt <= messages[2].receivedAt);
        // texts() leaves out the binary message.
        QCOMPARE(connection.texts(), (QStringList{QStringLiteral("one"), QStringLiteral("three")}));
    }

    void eachEndingIsSeenByTheOtherSide_data()
    {
        QTest::addColumn<Ending>("ending");
        QTest::addColumn<int>("loggedClientCode"); // -1: no close frame from the client
        QTest::addColumn<bool>("closedByServer");
        // Drops and server closes are marked closedByServer; only the client's own close frame
        // leaves a code, here 1001 from CloseCodeGoingAway.
        QTest::newRow("a server drop reaches the client as a disconnect") << Ending::ServerDrops << -1 << true;
        QTest::newRow("a server close hands its code to the client") << Ending::ServerCloses << -1 << true;
        QTest::newRow("a client close is logged with its code and reason") << Ending::ClientCloses << 1001 << false;
        QTest::newRow("a client that vanishes is logged without a code") << Ending::ClientVanishes << -1 << false;
    }

    void eachEndingIsSeenByTheOtherSide()
    {
        QFETCH(Ending, ending);
        QFETCH(int, loggedClientCode);
        QFETCH(bool, closedByServer);
        LoopbackWebSocketServer server;
        QWebSocket client;
        QSignalSpy clientDisconnected(&client, &QWebSocket::disconnected);
        QSignalSpy clientSawCloseHandshake(&client, &QWebSocket::aboutToClose);
        client.open(server.url(QStringLiteral("/socket")));
        QVERIFY(server.waitForConnections(1));
        QVERIFY(waitUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }));

        switch (ending) {
        // drop ends the TCP connection without a close frame, close sends a close frame with code
        // and reason, and abort on the client also ends it with no frame.
        case Ending::ServerDrops: server.drop(0); break;
        case Ending::ServerCloses: server.close(0, kServerCloseCode, QStringLiteral("bye")); break;
        case Ending::ClientCloses: client.close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("later")); break;
        case Ending::ClientVanishes: client.abort(); break;
        }

        // The server's record is read only after it has seen the disconnect, and the client is
        // checked only after its disconnected signal.
        QVERIFY(server.waitForDisconnected(0));
        QVERIFY(waitUntil([&] { return clientDisconnected.count() == 1; }));
        const WebSocketConnection &connection = server.connection(0);
        QCOMPARE(connection.closedByServer(), closedByServer);
        // With no close frame from the client the code is empty, and value_or maps that to -1 to
        // match the data column.
        QCOMPARE(connection.clientCloseCode().value_or(-1), loggedClientCode);
        if (ending == Ending::ClientCloses) {
            QCOMPARE(connection.clientCloseReason(), QStringLiteral("later"));
        }
        if (ending == Ending::ServerCloses) {
            // Compared as numbers: 4001 is a private code outside CloseCode's enumerators.
            const int closeCode = client.closeCode();
            QCOMPARE(closeCode, 4001);
            QCOMPARE(client.closeReason(), QStringLiteral("bye"));
            // aboutToClose is taken here as the client's sign that a close handshake took place.
            QVERIFY(clientSawCloseHandshake.count() > 0);
        }
        if (ending == Ending::ServerDrops) {
            // Qt leaves closeCode() at 1000 after a bare TCP end; only the
            // missing close handshake tells a drop from a normal close.
            QCOMPARE(clientSawCloseHandshake.count(), 0);
        }
    }

    void aRefusedUpgradeNeverConnects()
    {
        LoopbackWebSocketServer server;
        server.setHandshakeHandler([](const tavi::testing::HttpRequest &request) {
            // The handler decides per request: a token other than good gets a 401 and no upgrade.
            return request.bearerToken() == "good" ? WebSocketHandshakeReply::accept()
                                                   : WebSocketHandshakeReply::refuse(401, "bad token");
        });
        QWebSocket client;
        QSignalSpy connected(&client, &QWebSocket::connected);
        QSignalSpy disconnected(&client, &QWebSocket::disconnected);
        QNetworkRequest request(server.url(QStringLiteral("/socket")));
        request.setRawHeader("Authorization", "Bearer bad");
        client.open(request);

        QVERIFY(waitUntil([&] { return disconnected.count() == 1; }));
        QCOMPARE(connected.count(), 0);
        // Refused handshakes are still logged, but only accepted upgrades count as connections.
        QCOMPARE(server.handshakeCount(), 1);
        QCOMPARE(server.handshakes().at(0).bearerToken(), QByteArray("bad"));
        QCOMPARE(server.connectionCount(), 0);
    }

    // What a handshake time-out needs: the TCP connection and the upgrade
    // request get through, the answer never comes.
    void aSilentUpgradeLeavesTheClientConnecting()
    {
        LoopbackWebSocketServer server;
        server.setHandshakeReply(WebSocketHandshakeReply::silent());
        QWebSocket client;
        QSignalSpy connected(&client, &QWebSocket::connected);
        client.open(server.url(QStringLiteral("/socket")));

        // Waiting for the handshake shows the request reached the server, and the 300 ms pause
        // gives an answer time to arrive if one were sent.
        QVERIFY(server.waitForHandshakes(1));
        QTest::qWait(300);
        QCOMPARE(connected.count(), 0);
        QCOMPARE(client.state(), QAbstractSocket::ConnectingState);
        QCOMPARE(server.connectionCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestLoopbackWebSocketServer)
#include "tst_loopback_websocket_server.moc"
