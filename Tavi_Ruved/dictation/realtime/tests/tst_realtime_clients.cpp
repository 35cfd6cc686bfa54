// What both realtime clients owe their session whatever the provider: audio that is
// never lost or reordered, one report per lost connection, a clean close, and a
// socket that stays on its own thread.

#include "Tavi_Ruved/dictation/realtime/ElevenLabsRealtimeSTT.h"
#include "Tavi_Ruved/dictation/realtime/OpenAIRealtimeSTT.h"
#include "Tavi_Ruved/dictation/realtime/tests/CallbackLog.h"
#include "Tavi_Ruved/dictation/realtime/tests/Provider.h"
#include "testing/LogCapture.h"
#include "testing/Wait.h"
#include "testing/realtime/ElevenLabsRealtimeServer.h"
#include "testing/realtime/OpenAIRealtimeServer.h"

#include <QTest>

#include <memory>
#include <thread>

using namespace tavi;
using namespace tavi::testing;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

const QString kToken = u"tok-realtime"_s;

// Both servers share the RealtimeServiceServer interface and the same token, so every test below
// runs unchanged for either provider.
std::unique_ptr<RealtimeServiceServer> makeServer(Provider provider)
{
    if (provider == Provider::OpenAI)
        return std::make_unique<OpenAIRealtimeServer>(kToken.toUtf8());
    return std::make_unique<ElevenLabsRealtimeServer>(kToken.toUtf8());
}

// The ElevenLabs client always gets the one term Tavi. The handshake timeout defaults to 10 s, and
// refusal tests pass a shorter one so they fail quickly.
std::unique_ptr<RealtimeSTT> makeClient(Provider provider, const QUrl &baseUrl,
                                        std::chrono::milliseconds handshakeTimeout = 10s)
{
    if (provider == Provider::OpenAI)
        return std::make_unique<OpenAIRealtimeSTT>(baseUrl, handshakeTimeout);
    return std::make_unique<ElevenLabsRealtimeSTT>(QStringList{u"Tavi"_s}, baseUrl, handshakeTimeout);
}

// Messages a client sends of its own before any audio.
int preamble(Provider provider)
{
    // OpenAI sends a session.update before any audio and ElevenLabs sends nothing first. Message
    // counts add this number to the audio and commit messages.
    return provider == Provider::OpenAI ? 1 : 0;
}

QByteArray chunk(int index)
{
    // Each chunk is 1024 copies of a letter that cycles every 26 indexes, followed by the index in
    // digits. Chunks 0 and 26 therefore still differ, so any reordering shows in the joined audio.
    return QByteArray(1024, static_cast<char>('A' + index % 26)) + QByteArray::number(index);
}

// A provider's client connecting to that provider's server.
struct Call {
    // The handshake reply is set on the server before the client exists and connects, so it
    // governs the first handshake.
    explicit Call(Provider provider, std::optional<WebSocketHandshakeReply> handshake = std::nullopt)
        : server(makeServer(provider))
    {
        if (handshake)
            server->setHandshakeReply(*handshake);
        client = makeClient(provider, server->url());
        log.attach(*client);
        client->connect(kToken);
    }

    std::unique_ptr<RealtimeServiceServer> server;
    CallbackLog log; // before the client, so that it outlives it
    std::unique_ptr<RealtimeSTT> client;
};

// The three ways the server side ends a live connection: drop(), a plain close(), and a close with
// a policy-violation code and reason.
enum class Ending { Drop, NormalClose, ErrorClose };

// Why a connection is never opened.
enum class Refusal { WrongToken, SilentHandshake, NoEndpoint, NothingListens };

} // namespace

// Registered so these enums can serve as QTest data columns.
Q_DECLARE_METATYPE(Ending)
Q_DECLARE_METATYPE(Refusal)

class TestRealtimeClients : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void audioSentBeforeTheHandshakeArrivesInOrder_data() { addProviderRows(); }
    void audioSentBeforeTheHandshakeArrivesInOrder()
    {
        QFETCH(Provider, provider);
        // The server accepts the upgrade only after 1.5 s, so all 40 chunks are queued while the
        // handshake is still pending.
        Call call(provider, WebSocketHandshakeReply::accept(1500ms));

        constexpr int kChunks = 40;
        QByteArray sent;
        for (int i = 0; i < kChunks; ++i)
            sent += chunk(i);
        // Audio comes from a separate thread while the socket stays on the test thread. sendAudio
        // must therefore hand each chunk across threads in order.
        std::thread audio([&call] {
            for (int i = 0; i < kChunks; ++i)
                call.client->sendAudio(chunk(i));
        });
        audio.join();
        QCOMPARE(call.server->connectionCount(), 0); // all of it was sent before the upgrade
        call.client->commit();

        // Worked example: OpenAI expects 1 session.update, 40 appends and 1 commit, which is 42
        // messages; ElevenLabs expects 41.
        const int expected = preamble(provider) + kChunks + 1;
        QVERIFY(call.server->waitForMessages(0, expected));
        // Exactly that many messages arrive, so nothing queued before the upgrade was sent twice.
        QCOMPARE(call.server->connection(0).messages().size(), expected);
        QCOMPARE(call.server->audio(0), sent);
        QCOMPARE(call.server->commitCount(0), 1);
        // The condition reduces to the log holding no disconnected entry.
        QVERIFY(call.log.entries.isEmpty() || !call.log.entries.contains(u"disconnected"_s));
    }

    void closeEndsTheConnectionWithGoingAway_data() { addProviderRows(); }
    void closeEndsTheConnectionWithGoingAway()
    {
        QFETCH(Provider, provider);
        Call call(provider);
        call.client->sendAudio(chunk(0));
        QVERIFY(call.server->waitForMessages(0, preamble(provider) + 1));

        // close() is called twice and then followed by audio and a commit. Neither the second
        // close nor the later calls may send anything or fire a callback.
        call.client->close();
        call.client->close();
        call.client->sendAudio(chunk(1));
        call.client->commit();
        QVERIFY(call.server->waitForDisconnected(0));
        // A short pause lets any late message or callback arrive before the counts are checked.
        QTest::qWait(50);

        const WebSocketConnection &connection = call.server->connection(0);
        // The close code must be 1001, going away, with an empty reason.
        QCOMPARE(connection.clientCloseCode(), std::optional<int>(1001));
        QCOMPARE(connection.clientCloseReason(), QString());
        QCOMPARE(connection.messages().size(), preamble(provider) + 1);
        QCOMPARE(call.log.entries, QStringList());
    }

    void closingBeforeTheHandshakeSendsNothing_data() { addProviderRows(); }
    void closingBeforeTheHandshakeSendsNothing()
    {
        QFETCH(Provider, provider);
        // The 300 ms accept delay means close() runs while the handshake is still in flight.
        Call call(provider, WebSocketHandshakeReply::accept(300ms));
        call.client->sendAudio(chunk(0));
        QVERIFY(call.server->waitForHandshakes(1));
        call.client->close();
        // The wait runs past the 300 ms delay, so any connection the client still completed would
        // show up.
        QTest::qWait(500);
        // Either the upgrade never finished, or it finished without a single message, not even the
        // preamble.
        QVERIFY(call.server->connectionCount() == 0 || call.server->connection(0).messages().isEmpty());
        QCOMPARE(call.log.entries, QStringList());
    }

    void aLostConnectionIsReportedOnce_data()
    {
        QTest::addColumn<Provider>("provider");
        QTest::addColumn<Ending>("ending");
        QTest::newRow("openai: the network drops") << Provider::OpenAI << Ending::Drop;
        QTest::newRow("openai: the service closes") << Provider::OpenAI << Ending::NormalClose;
        QTest::newRow("openai: the service closes with an error") << Provider::OpenAI << Ending::ErrorClose;
        QTest::newRow("elevenlabs: the network drops") << Provider::ElevenLabs << Ending::Drop;
        QTest::newRow("elevenlabs: the service closes") << Provider::ElevenLabs << Ending::NormalClose;
        QTest::newRow("elevenlabs: the service closes with an error") << Provider::ElevenLabs << Ending::ErrorClose;
    }

    void aLostConnectionIsReportedOnce()
    {
        QFETCH(Provider, provider);
        QFETCH(Ending, ending);
        Call call(provider);
        call.client->sendAudio(chunk(0));
        QVERIFY(call.server->waitForMessages(0, preamble(provider) + 1));

        switch (ending) {
        case Ending::Drop: call.server->drop(0); break;
        case Ending::NormalClose: call.server->close(0); break;
        case Ending::ErrorClose: call.server->close(0, QWebSocketProtocol::CloseCodePolicyViolated, u"quota"_s); break;
        }
        // The first report is awaited before more audio and a commit are sent into the dead
        // connection.
        QVERIFY(waitUntil([&] { return !call.log.entries.isEmpty(); }));
        // Streaming goes on until the recorder stops: none of it reports again.
        for (int i = 1; i <= 5; ++i)
            call.client->sendAudio(chunk(i));
        call.client->commit();
        QTest::qWait(100);
        // Exactly one disconnected entry is logged, whichever way the line ended.
        QCOMPARE(call.log.entries, QStringList{u"disconnected"_s});
    }

    void aConnectionThatNeverOpensIsReportedOnce_data()
    {
        QTest::addColumn<Provider>("provider");
        QTest::addColumn<Refusal>("refusal");
        for (const auto &[name, provider] :
             {std::pair{"openai", Provider::OpenAI}, std::pair{"elevenlabs", Provider::ElevenLabs}}) {
            for (const auto &[why, refusal] : {std::pair{"a wrong token is refused", Refusal::WrongToken},
                                               std::pair{"the handshake never completes", Refusal::SilentHandshake},
                                               std::pair{"no endpoint is configured", Refusal::NoEndpoint},
                                               std::pair{"nothing listens", Refusal::NothingListens}}) {
                // Eight rows in all: each provider paired with each refusal.
                QTest::addRow("%s: %s", name, why) << provider << refusal;
            }
        }
    }

    void aConnectionThatNeverOpensIsReportedOnce()
    {
        QFETCH(Provider, provider);
        QFETCH(Refusal, refusal);
        auto server = makeServer(provider);
        QUrl baseUrl = server->url();
        QString token = kToken;
        // Each refusal breaks a different step. WrongToken presents a token the server was not
        // built with, and SilentHandshake never answers the upgrade. NoEndpoint passes an empty
        // URL, and NothingListens destroys the server before the client connects.
        switch (refusal) {
        case Refusal::WrongToken: token = u"expired"_s; break;
        case Refusal::SilentHandshake: server->setHandshakeReply(WebSocketHandshakeReply::silent()); break;
        case Refusal::NoEndpoint: baseUrl = QUrl(); break;
        case Refusal::NothingListens: server.reset(); break;
        }

        CallbackLog log;
        // With a 300 ms timeout, even the silent handshake ends well inside waitUntil.
        const auto client = makeClient(provider, baseUrl, 300ms);
        log.attach(*client);
        client->connect(token);
        QVERIFY(log.entries.isEmpty()); // never from inside connect()
        client->sendAudio(chunk(0));
        QVERIFY(waitUntil([&] { return !log.entries.isEmpty(); }));
        client->sendAudio(chunk(1));
        client->commit();
        // The 400 ms wait outlasts the 300 ms handshake timeout, so a second report from a timer
        // would be caught.
        QTest::qWait(400);
        QCOMPARE(log.entries, QStringList{u"disconnected"_s});
        // When a server exists, it must never have completed a connection.
        if (server)
            QCOMPARE(server->connectionCount(), 0);
    }

    // The token comes from the backend's reply: a line break in it must not let it
    // write a header line of its own.
    void aTokenWithALineBreakNeverReachesAHeader_data() { addProviderRows(); }
    void aTokenWithALineBreakNeverReachesAHeader()
    {
        QFETCH(Provider, provider);
        auto server = makeServer(provider);
        CallbackLog log;
        const auto client = makeClient(provider, server->url(), 2s);
        log.attach(*client);
        // CR LF followed by a header line is appended to the token.
        client->connect(kToken + u"\r\nX-Forged: 1"_s);
        QVERIFY(waitUntil([&] { return !log.entries.isEmpty(); }));
        QCOMPARE(log.entries, QStringList{u"disconnected"_s});
        QCOMPARE(server->connectionCount(), 0);
        // Any request that did reach the server must not carry the injected header.
        for (const HttpRequest &handshake : server->handshakes())
            QVERIFY(handshake.header("X-Forged").isEmpty());
        // The OpenAI client places the token in a header, so it must refuse before any handshake
        // is sent. ElevenLabs carries the token in the query, where the server may still see a
        // request.
        if (provider == Provider::OpenAI)
            QCOMPARE(server->handshakeCount(), 0);
    }

    void aClientReleasedOnTheAudioThreadClosesItsConnectionOnItsOwn_data() { addProviderRows(); }
    void aClientReleasedOnTheAudioThreadClosesItsConnectionOnItsOwn()
    {
        QFETCH(Provider, provider);
        LogCapture log;
        Call call(provider);
        call.client->sendAudio(chunk(0));
        QVERIFY(call.server->waitForMessages(0, preamble(provider) + 1));

        // The audio thread receives the only owner, sends one more chunk, and destroys the client
        // there rather than on the thread that owns the socket.
        std::thread audio([client = std::move(call.client)]() mutable {
            client->sendAudio(chunk(1));
            client.reset();
        });
        audio.join();
        // The connection still closes after a release from another thread.
        QVERIFY(call.server->waitForDisconnected(0));
        QTest::qWait(50);
        QCOMPARE(call.log.entries, QStringList());
        // The cross-thread release must leave no warning in the captured log and fire no callback.
        QCOMPARE(log.warnings(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestRealtimeClients)
#include "tst_realtime_clients.moc"
