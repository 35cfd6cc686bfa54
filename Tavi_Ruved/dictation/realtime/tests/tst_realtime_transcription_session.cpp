/*
 * Tests RealtimeTranscriptionSession end to end against both local realtime servers. A session is
 * created from a DictationRoute and streams audio, often from another thread. Its finish() is
 * awaited through runTask for the joined, trimmed transcript, and answer() then tells whether the
 * last commit was answered, unanswered or lost. init() rebuilds both servers and a LogCapture for
 * every test and cleanup() frees them, while options() points the session at those servers with a
 * chosen watchdog and settle time. Servers are scripted with setTranscripts, setCommitAnswer and
 * setTextHandler, and the routing log's dictation_fallback lines show which failures were
 * reported.
 */
#include "Tavi_Ruved/dictation/realtime/RealtimeSocket.h"
#include "Tavi_Ruved/dictation/realtime/RealtimeTranscriptionSession.h"
#include "Tavi_Ruved/dictation/realtime/tests/Provider.h"
#include "Tavi_Ruved/services/DictationRoute.h"
#include "Tavi_Ruved/services/DictationRoutingLog.h"
#include "testing/CoroTest.h"
#include "testing/LogCapture.h"
#include "testing/Wait.h"
#include "testing/realtime/ElevenLabsRealtimeServer.h"
#include "testing/realtime/OpenAIRealtimeServer.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>

#include <thread>

using namespace tavi;
using namespace tavi::testing;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

using CommitAnswer = RealtimeServiceServer::CommitAnswer;
using Answer = RealtimeTranscriptionSession::Answer;

const QString kToken = u"tok-session"_s;

// 1024 copies of a cycling lower-case letter plus the index digits, so every chunk differs and the
// order shows in the received audio.
QByteArray chunk(int index)
{
    return QByteArray(1024, static_cast<char>('a' + index % 26)) + QByteArray::number(index);
}

// These lower-case strings are the provider names the session accepts. Other spellings get no
// session, as aProviderWithoutAClientGetsNoSessionAndItsTokenGoesNowhere shows.
QString providerName(Provider provider)
{
    return provider == Provider::OpenAI ? u"openai"_s : u"elevenlabs"_s;
}

// Only sttProvider varies between tests. The token is the one both servers were built with, and
// sttModel must reach session->model() unchanged.
DictationRoute route(const QString &provider)
{
    DictationRoute route;
    route.sttProvider = provider;
    route.sttModel = u"model-from-route"_s;
    route.cleanupProvider = u"cerebras"_s;
    route.cleanupModel = u"cleanup-model"_s;
    route.token = kToken;
    route.source = u"backend"_s;
    return route;
}

// The fallback line expected when a provider's socket is lost; for example from=openai.
QString disconnectLine(const QString &from)
{
    return u"dictation_fallback from=%1 reason=socket_disconnected"_s.arg(from);
}

} // namespace

Q_DECLARE_METATYPE(CommitAnswer)

class TestRealtimeTranscriptionSession : public QObject {
    Q_OBJECT

    std::unique_ptr<OpenAIRealtimeServer> m_openAI;
    std::unique_ptr<ElevenLabsRealtimeServer> m_elevenLabs;

    // Emplaced fresh in init(), so each test reads only its own log lines.
    std::optional<LogCapture> m_log;

    // The routing log's fallback lines, as logged.
    QStringList fallbacks() const
    {
        const QString routing = QString::fromUtf8(dictationRoutingCategory().categoryName());
        // Only lines in the routing category that begin with dictation_fallback are returned.
        return m_log->messages(routing).filter(QRegularExpression(u"^dictation_fallback"_s));
    }

    // Warnings and worse from anywhere but the routing log, whose fallbacks are errors by design.
    QStringList warnings() const
    {
        const QString routing = QString::fromUtf8(dictationRoutingCategory().categoryName());
        QStringList found;
        // Only QtWarningMsg and QtCriticalMsg lines count; debug and info lines pass unnoticed.
        for (const LogLine &line : m_log->lines()) {
            if (line.category != routing && (line.type == QtWarningMsg || line.type == QtCriticalMsg))
                found.append(line.message);
        }
        return found;
    }

    // Returns the server for this provider. It is valid only between init() and cleanup().
    RealtimeServiceServer &server(Provider provider)
    {
        if (provider == Provider::OpenAI)
            return *m_openAI;
        return *m_elevenLabs;
    }

    // Defaults are a 30 s watchdog and a 100 ms settle with a 10 s handshake timeout. Tests that
    // need a shorter handshake change the returned struct.
    RealtimeTranscriptionSession::Options options(std::chrono::milliseconds watchdog = 30s,
                                                  std::chrono::milliseconds settle = 100ms) const
    {
        RealtimeTranscriptionSession::Options options;
        options.openAIUrl = m_openAI->url();
        options.elevenLabsUrl = m_elevenLabs->url();
        options.handshakeTimeout = 10s;
        options.watchdog = watchdog;
        options.settle = settle;
        return options;
    }

    // A transcript the service committed while the user was still speaking.
    void commitEarlyText(const RealtimeTranscriptionSession &session, Provider provider, const QString &text)
    {
        // OpenAI needs an explicit committed acknowledgement before its transcript. An ElevenLabs
        // committed transcript acknowledges the commit by itself.
        if (provider == Provider::OpenAI) {
            m_openAI->sendCommitted(0);
            m_openAI->sendTranscript(0, text);
        } else {
            m_elevenLabs->sendTranscript(0, text);
        }
        // Compares against the trimmed text, because the session trims each segment and joins
        // segments with single spaces.
        QVERIFY(waitUntil([&] { return session.textSoFar().endsWith(text.trimmed()); }));
    }

private Q_SLOTS:
    void init()
    {
        // The log capture is created before the servers, so lines logged while they start are
        // captured.
        m_log.emplace();
        m_openAI = std::make_unique<OpenAIRealtimeServer>(kToken.toUtf8());
        m_elevenLabs = std::make_unique<ElevenLabsRealtimeServer>(kToken.toUtf8());
    }

    void cleanup()
    {
        // The servers are freed before the log, so lines logged while they shut down are still
        // captured.
        m_openAI.reset();
        m_elevenLabs.reset();
        m_log.reset();
    }

    void audioInTranscriptOut_data()
    {
        QTest::addColumn<Provider>("provider");
        QTest::addColumn<bool>("beforeHandshake");
        QTest::newRow("openai, connected first") << Provider::OpenAI << false;
        QTest::newRow("openai, all audio before the handshake") << Provider::OpenAI << true;
        QTest::newRow("elevenlabs, connected first") << Provider::ElevenLabs << false;
        QTest::newRow("elevenlabs, all audio before the handshake") << Provider::ElevenLabs << true;
    }

    void audioInTranscriptOut()
    {
        QFETCH(Provider, provider);
        QFETCH(bool, beforeHandshake);
        RealtimeServiceServer &peer = server(provider);
        // The surrounding spaces and newline must be trimmed from the final answer.
        peer.setTranscripts({u"  hello world \n"_s});
        // A 1 s accept delay makes all 30 chunks arrive before the upgrade.
        if (beforeHandshake)
            peer.setHandshakeReply(WebSocketHandshakeReply::accept(1000ms));

        auto session = RealtimeTranscriptionSession::create(route(providerName(provider)), {u"Tavi"_s}, options());
        if (!beforeHandshake)
            QVERIFY(peer.waitForConnections(1));
        QByteArray sent;
        for (int i = 0; i < 30; ++i)
            sent += chunk(i);
        // The lambda copies the shared pointer, so the session stays alive while the audio thread
        // uses it.
        std::thread audio([session] {
            for (int i = 0; i < 30; ++i)
                session->sendAudio(chunk(i));
        });
        audio.join();
        if (beforeHandshake)
            QCOMPARE(peer.connectionCount(), 0);

        // The transcript is the trimmed text, and complete means the final commit was answered.
        QCOMPARE(runTask(session->finish()), u"hello world"_s);
        QCOMPARE(session->answer(), Answer::complete);
        QCOMPARE(peer.audio(0), sent);
        // One commit covers the whole stream, and it is sent by finish().
        QCOMPARE(peer.commitCount(0), 1);
        QVERIFY(peer.waitForDisconnected(0));
        QCOMPARE(peer.connection(0).clientCloseCode(), std::optional<int>(1001));
        QCOMPARE(fallbacks(), QStringList());
    }

    void theWatchdogAnswersWithTheTextSoFar_data() { addProviderRows(); }
    void theWatchdogAnswersWithTheTextSoFar()
    {
        QFETCH(Provider, provider);
        RealtimeServiceServer &peer = server(provider);
        // With Silent, the final commit gets no reply, so only the watchdog can end the finish.
        peer.setCommitAnswer(CommitAnswer::Silent);
        constexpr auto kWatchdog = 400ms;
        auto session = RealtimeTranscriptionSession::create(route(providerName(provider)), {}, options(kWatchdog));
        QVERIFY(peer.waitForConnections(1));
        session->sendAudio(chunk(0));
        // The early text arrives before finish(), so it is what the watchdog returns.
        commitEarlyText(*session, provider, u"early words"_s);

        QElapsedTimer elapsed;
        elapsed.start();
        QCOMPARE(runTask(session->finish()), u"early words"_s);
        // Allows 5 % timer slack: with a 400 ms watchdog the finish must take at least 380 ms.
        QVERIFY(elapsed.elapsed() >= kWatchdog.count() * 95 / 100);
        // The rest may still have been on its way.
        QCOMPARE(session->answer(), Answer::unanswered);
        // The watchdog path still sent exactly one commit.
        QCOMPARE(peer.commitCount(0), 1);
        QVERIFY(peer.waitForDisconnected(0));
        QCOMPARE(peer.connection(0).clientCloseCode(), std::optional<int>(1001));
        QCOMPARE(fallbacks(), QStringList());
    }

    void theFinishWaitsForEveryAcknowledgedCommit()
    {
        // Voice detection committed twice while the user spoke; the final commit makes three.
        m_openAI->setCommitAnswer(CommitAnswer::Silent);
        // Only the final commit gets a reply: one acknowledgement, then transcripts 50, 100 and
        // 150 ms later.
        m_openAI->setTextHandler([this](WebSocketConnection &, const QString &text) {
            if (!text.contains(u"input_audio_buffer.commit\""))
                return;
            m_openAI->sendCommitted(0);
            m_openAI->sendTranscript(0, u"one"_s, 50ms);
            m_openAI->sendTranscript(0, u"\ntwo "_s, 100ms);
            m_openAI->sendTranscript(0, u"three"_s, 150ms);
        });
        // A settle far shorter than the gaps between the texts: only the count of
        // acknowledged commits keeps the finish waiting for the last of them.
        auto session = RealtimeTranscriptionSession::create(route(u"openai"_s), {}, options(30s, 5ms));
        QVERIFY(m_openAI->waitForConnections(1));
        session->sendAudio(chunk(0));
        // These two acknowledgements stand in for the commits voice detection made before
        // finish().
        m_openAI->sendCommitted(0);
        m_openAI->sendCommitted(0);
        // The client answers a ping only once it has read every frame sent before it,
        // so the pong shows that the session has counted both acknowledgments.
        QWebSocket *const line = m_openAI->connection(0).socket();
        QSignalSpy pong(line, &QWebSocket::pong);
        line->ping();
        QVERIFY(pong.wait());

        // All three texts are joined with single spaces, and the newline and trailing space of the
        // second are trimmed away.
        QCOMPARE(runTask(session->finish()), u"one two three"_s);
    }

    void aTextDuringTheSettleIsJoined()
    {
        m_elevenLabs->setCommitAnswer(CommitAnswer::Silent);
        m_elevenLabs->setTextHandler([this](WebSocketConnection &, const QString &text) {
            // ElevenLabs marks its final commit with commit true inside the chunk message.
            if (!text.contains(u"\"commit\":true"))
                return;
            // Each arrives within the settle window of the one before, so each timer goes stale.
            m_elevenLabs->sendTranscript(0, u"first"_s);
            // Gaps of 300 ms fit within the 500 ms settle. The finish must not end until third has
            // arrived and its own settle has run out.
            m_elevenLabs->sendTranscript(0, u"second"_s, 300ms);
            m_elevenLabs->sendTranscript(0, u"third"_s, 600ms);
        });
        auto session = RealtimeTranscriptionSession::create(route(u"elevenlabs"_s), {}, options(30s, 500ms));
        QVERIFY(m_elevenLabs->waitForConnections(1));
        session->sendAudio(chunk(0));
        QCOMPARE(runTask(session->finish()), u"first second third"_s);
    }

    void anAcknowledgmentDuringTheSettleWaitsForItsText()
    {
        m_openAI->setCommitAnswer(CommitAnswer::Silent);
        m_openAI->setTextHandler([this](WebSocketConnection &, const QString &text) {
            if (!text.contains(u"input_audio_buffer.commit\""))
                return;
            // The second acknowledgement arrives at 50 ms, during the 500 ms settle that follows
            // a. Its text b arrives at 900 ms, after that settle would have ended, so only the
            // count of acknowledgements keeps the finish open for it.
            m_openAI->sendCommitted(0);
            m_openAI->sendTranscript(0, u"a"_s);
            m_openAI->sendCommitted(0, 50ms);
            m_openAI->sendTranscript(0, u"b"_s, 900ms);
        });
        auto session = RealtimeTranscriptionSession::create(route(u"openai"_s), {}, options(30s, 500ms));
        QVERIFY(m_openAI->waitForConnections(1));
        session->sendAudio(chunk(0));
        QCOMPARE(runTask(session->finish()), u"a b"_s);
    }

    void aRefusedCommitSettlesWithTheTextSoFar_data()
    {
        QTest::addColumn<Provider>("provider");
        QTest::addColumn<QString>("early");
        // The service refuses a commit with no audio behind it.
        QTest::newRow("openai: nothing was said") << Provider::OpenAI << QString();
        QTest::newRow("elevenlabs: the commit is throttled") << Provider::ElevenLabs << u"kept"_s;
    }

    void aRefusedCommitSettlesWithTheTextSoFar()
    {
        QFETCH(Provider, provider);
        QFETCH(QString, early);
        RealtimeServiceServer &peer = server(provider);
        // Only ElevenLabs needs an explicit refusal; the OpenAI row sends no audio at all.
        if (provider == Provider::ElevenLabs)
            peer.setCommitAnswer(CommitAnswer::Refuse);
        // A watchdog far beyond runTask's patience: only the settle can answer in time.
        auto session = RealtimeTranscriptionSession::create(route(providerName(provider)), {}, options(60s));
        QVERIFY(peer.waitForConnections(1));
        if (!early.isEmpty()) {
            session->sendAudio(chunk(0));
            commitEarlyText(*session, provider, early);
        }
        // With no early text the answer is empty. A refused commit logs no fallback and still
        // counts as one commit sent.
        QCOMPARE(runTask(session->finish()), early);
        QCOMPARE(peer.commitCount(0), 1);
        QCOMPARE(fallbacks(), QStringList());
    }

    void aTextOfOnlySpacesStillAnswersTheCommit()
    {
        // A whitespace-only transcript still answers the commit. The finish therefore ends with an
        // empty string long before the 60 s watchdog.
        m_openAI->setTranscripts({u" \n\t "_s});
        auto session = RealtimeTranscriptionSession::create(route(u"openai"_s), {}, options(60s));
        session->sendAudio(chunk(0));
        QCOMPARE(runTask(session->finish()), QString());
        QCOMPARE(fallbacks(), QStringList());
    }

    void aFailureWhileFinishingAnswersAtOnce_data()
    {
        QTest::addColumn<Provider>("provider");
        QTest::addColumn<CommitAnswer>("answer");
        QTest::newRow("openai: the service reports an error") << Provider::OpenAI << CommitAnswer::Error;
        QTest::newRow("openai: the connection drops") << Provider::OpenAI << CommitAnswer::Drop;
        QTest::newRow("elevenlabs: the service reports an error") << Provider::ElevenLabs << CommitAnswer::Error;
        QTest::newRow("elevenlabs: the connection drops") << Provider::ElevenLabs << CommitAnswer::Drop;
    }

    void aFailureWhileFinishingAnswersAtOnce()
    {
        QFETCH(Provider, provider);
        QFETCH(CommitAnswer, answer);
        RealtimeServiceServer &peer = server(provider);
        // Error or Drop is the server's reply to the final commit.
        peer.setCommitAnswer(answer);
        auto session = RealtimeTranscriptionSession::create(route(providerName(provider)), {}, options(60s));
        QVERIFY(peer.waitForConnections(1));
        session->sendAudio(chunk(0));
        commitEarlyText(*session, provider, u"so far"_s);

        // The text from before the failure is kept, one socket_disconnected fallback is logged,
        // and the answer is connectionLost.
        QCOMPARE(runTask(session->finish()), u"so far"_s);
        QCOMPARE(fallbacks(), QStringList{disconnectLine(providerName(provider))});
        QCOMPARE(session->answer(), Answer::connectionLost);
        QVERIFY(peer.waitForDisconnected(0));
    }

    void aLineClosedAfterTheLastAnswerLostNothing_data() { addProviderRows(); }
    void aLineClosedAfterTheLastAnswerLostNothing()
    {
        QFETCH(Provider, provider);
        RealtimeServiceServer &peer = server(provider);
        peer.setTranscripts({u"the whole of it"_s});
        // Closed within the quiet time that would otherwise have completed the finish.
        peer.setTextHandler([&peer, provider](WebSocketConnection &, const QString &text) {
            const bool commit = provider == Provider::OpenAI ? text.contains(u"input_audio_buffer.commit\""_s)
                                                             : text.contains(u"\"commit\":true"_s);
            if (commit)
                QTimer::singleShot(100ms, &peer, [&peer] { peer.drop(0); });
        });
        // A 30 s settle means only the drop can end the finish in time. The answer is still
        // complete because the transcript had already come.
        auto session = RealtimeTranscriptionSession::create(route(providerName(provider)), {}, options(60s, 30s));
        QVERIFY(peer.waitForConnections(1));
        session->sendAudio(chunk(0));

        QCOMPARE(runTask(session->finish()), u"the whole of it"_s);
        QCOMPARE(session->answer(), Answer::complete);
        // The drop is still logged as a lost socket even though no text was lost.
        QCOMPARE(fallbacks(), QStringList{disconnectLine(providerName(provider))});
    }

    void anOversizedAnswerCountsAsALostLine_data()
    {
        QTest::addColumn<Provider>("provider");
        QTest::addColumn<bool>("oneMessage");
        QTest::addColumn<QString>("fallback");
        // A single message of kRealtimeMessageLimit characters trips the socket's own limit and
        // closes with too much data. Two halves of kRealtimeTranscriptLimit trip the transcript
        // limit instead.
        QTest::newRow("openai: one message over the limit closes the line")
            << Provider::OpenAI << true << disconnectLine(u"openai"_s);
        QTest::newRow("openai: texts that together pass the limit")
            << Provider::OpenAI << false << u"dictation_fallback from=openai reason=transcript_too_long"_s;
        QTest::newRow("elevenlabs: one message over the limit closes the line")
            << Provider::ElevenLabs << true << disconnectLine(u"elevenlabs"_s);
        QTest::newRow("elevenlabs: texts that together pass the limit")
            << Provider::ElevenLabs << false << u"dictation_fallback from=elevenlabs reason=transcript_too_long"_s;
    }
    void anOversizedAnswerCountsAsALostLine()
    {
        QFETCH(Provider, provider);
        QFETCH(bool, oneMessage);
        QFETCH(QString, fallback);
        RealtimeServiceServer &peer = server(provider);
        auto session = RealtimeTranscriptionSession::create(route(providerName(provider)), {}, options(60s));
        QVERIFY(peer.waitForConnections(1));
        session->sendAudio(chunk(0));
        commitEarlyText(*session, provider, u"before"_s);
        const auto sendText = [&](const QString &text) {
            if (provider == Provider::OpenAI)
                m_openAI->sendTranscript(0, text);
            else
                m_elevenLabs->sendTranscript(0, text);
        };
        QString expected = u"before"_s;
        if (oneMessage) {
            // The text alone reaches the message limit, so with its JSON around it the frame goes
            // over.
            sendText(QString(kRealtimeMessageLimit, u'x'));
        } else {
            // After "before", a space and the first half, the second half would bring the total to
            // the limit plus 8. It is rejected, so the expected text stops at the first half.
            const QString half(kRealtimeTranscriptLimit / 2, u'y');
            commitEarlyText(*session, provider, half);
            expected += u' ' + half;
            sendText(half);
        }
        // The test waits for the fallback before finish(), so the session already knows the line
        // is lost.
        QVERIFY(waitUntil([this] { return !fallbacks().isEmpty(); }));

        QCOMPARE(runTask(session->finish()), expected);
        QCOMPARE(session->answer(), Answer::connectionLost);
        QCOMPARE(fallbacks(), QStringList{fallback});
        // Once the line is lost, no commit is sent.
        QCOMPARE(peer.commitCount(0), 0);
        QVERIFY(peer.waitForDisconnected(0));
        if (oneMessage)
            QCOMPARE(peer.connection(0).clientCloseCode(),
                     std::optional<int>(QWebSocketProtocol::CloseCodeTooMuchData));
    }

    void aConnectionLostWhileStreamingMakesTheFinishImmediate_data()
    {
        QTest::addColumn<Provider>("provider");
        QTest::addColumn<bool>("handshakeStalls");
        QTest::newRow("openai: the connection drops") << Provider::OpenAI << false;
        QTest::newRow("openai: the handshake never completes") << Provider::OpenAI << true;
        QTest::newRow("elevenlabs: the connection drops") << Provider::ElevenLabs << false;
        QTest::newRow("elevenlabs: the handshake never completes") << Provider::ElevenLabs << true;
    }

    void aConnectionLostWhileStreamingMakesTheFinishImmediate()
    {
        QFETCH(Provider, provider);
        QFETCH(bool, handshakeStalls);
        RealtimeServiceServer &peer = server(provider);
        auto opts = options(60s);
        QString expected;
        if (handshakeStalls) {
            // A silent handshake with a 300 ms timeout loses the line before it opens, so the
            // expected text stays empty.
            peer.setHandshakeReply(WebSocketHandshakeReply::silent());
            opts.handshakeTimeout = 300ms;
        }
        auto session = RealtimeTranscriptionSession::create(route(providerName(provider)), {}, opts);
        session->sendAudio(chunk(0));
        if (!handshakeStalls) {
            QVERIFY(peer.waitForConnections(1));
            expected = u"before the drop"_s;
            commitEarlyText(*session, provider, expected);
            peer.drop(0);
        }
        QVERIFY(waitUntil([this] { return !fallbacks().isEmpty(); }));
        // Audio sent after the loss must be dropped without a further fallback.
        std::thread audio([session] {
            for (int i = 1; i <= 10; ++i)
                session->sendAudio(chunk(i));
        });
        audio.join();

        // finish() answers with whatever arrived before the loss, and a commit count of 0 shows no
        // commit reached the server.
        QCOMPARE(runTask(session->finish()), expected);
        QCOMPARE(fallbacks(), QStringList{disconnectLine(providerName(provider))});
        QCOMPARE(session->answer(), Answer::connectionLost);
        QCOMPARE(peer.commitCount(0), 0);
    }

    void theProviderPicksTheClient_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<bool>("elevenLabs");
        QTest::newRow("elevenlabs") << u"elevenlabs"_s << true;
        QTest::newRow("openai") << u"openai"_s << false;
    }

    void theProviderPicksTheClient()
    {
        QFETCH(QString, provider);
        QFETCH(bool, elevenLabs);
        auto session = RealtimeTranscriptionSession::create(route(provider), {u"Tavi"_s, u"Voviz"_s}, options());
        QCOMPARE(session->provider(), provider);
        QCOMPARE(session->model(), u"model-from-route"_s);
        if (elevenLabs) {
            QVERIFY(m_elevenLabs->waitForConnections(1));
            QCOMPARE(m_elevenLabs->keyterms(0), (QStringList{u"Tavi"_s, u"Voviz"_s}));
        } else {
            QVERIFY(m_openAI->waitForConnections(1));
            QCOMPARE(m_openAI->connection(0).handshake().target, QByteArray("/v1/realtime?intent=transcription"));
        }
        // Only one of the two servers saw a handshake, so the session contacted only the provider
        // named in its route.
        QCOMPARE(m_openAI->handshakeCount() + m_elevenLabs->handshakeCount(), 1);
    }

    void aProviderWithoutAClientGetsNoSessionAndItsTokenGoesNowhere_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::newRow("a service this build does not know") << u"newcomer"_s;
        QTest::newRow("a known name in other letters") << u"ElevenLabs"_s;
        QTest::newRow("a known name misspelt") << u"open-ai"_s;
        QTest::newRow("no name at all") << QString();
    }
    void aProviderWithoutAClientGetsNoSessionAndItsTokenGoesNowhere()
    {
        QFETCH(QString, provider);
        // create returns null unless the name matches a known provider exactly, case included.
        QVERIFY(!RealtimeTranscriptionSession::create(route(provider), {u"Tavi"_s}, options()));
        // An empty provider name is logged as from="" rather than as a blank field.
        QCOMPARE(fallbacks(), QStringList{u"dictation_fallback from=%1 reason=unknown_provider"_s.arg(
                                  provider.isEmpty() ? u"\"\""_s : provider)});
        // Lines opened after it reach each service first and alone.
        const auto openAI = RealtimeTranscriptionSession::create(route(u"openai"_s), {}, options());
        const auto elevenLabs = RealtimeTranscriptionSession::create(route(u"elevenlabs"_s), {}, options());
        QVERIFY(m_openAI->waitForConnections(1));
        QVERIFY(m_elevenLabs->waitForConnections(1));
        // One handshake each shows the refused route's token reached neither server.
        QCOMPARE(m_openAI->handshakeCount(), 1);
        QCOMPARE(m_elevenLabs->handshakeCount(), 1);
    }

    void cancellingWhileRecordingClosesTheConnection_data() { addProviderRows(); }
    void cancellingWhileRecordingClosesTheConnection()
    {
        QFETCH(Provider, provider);
        RealtimeServiceServer &peer = server(provider);
        auto session = RealtimeTranscriptionSession::create(route(providerName(provider)), {}, options());
        session->sendAudio(chunk(0));
        // OpenAI has sent its session.update and the chunk, while ElevenLabs has sent only the
        // chunk.
        QVERIFY(peer.waitForMessages(0, provider == Provider::OpenAI ? 2 : 1));
        // Two close() calls followed by dropping the last reference still produce a single
        // going-away close, no commit and no fallback.
        session->close();
        session->close();
        session.reset();
        QVERIFY(peer.waitForDisconnected(0));
        QCOMPARE(peer.connection(0).clientCloseCode(), std::optional<int>(1001));
        QCOMPARE(peer.commitCount(0), 0);
        QCOMPARE(fallbacks(), QStringList());
    }

    void cancellingAWaitingFinishAnswersIt()
    {
        m_openAI->setCommitAnswer(CommitAnswer::Silent);
        auto session = RealtimeTranscriptionSession::create(route(u"openai"_s), {}, options(60s));
        QVERIFY(m_openAI->waitForConnections(1));
        session->sendAudio(chunk(0));
        commitEarlyText(*session, Provider::OpenAI, u"partial"_s);
        // The final commit gets no answer. A close() 100 ms into the finish must end it with the
        // text so far.
        QTimer::singleShot(100ms, this, [session] { session->close(); });
        QCOMPARE(runTask(session->finish()), u"partial"_s);
        QVERIFY(m_openAI->waitForDisconnected(0));
        QCOMPARE(m_openAI->connection(0).clientCloseCode(), std::optional<int>(1001));
    }

    void aLateWatchdogChangesNothing()
    {
        m_elevenLabs->setTranscripts({u"done"_s});
        // With a 300 ms watchdog and a 20 ms settle, the finish ends on the transcript well before
        // the watchdog fires.
        auto session = RealtimeTranscriptionSession::create(route(u"elevenlabs"_s), {}, options(300ms, 20ms));
        QVERIFY(m_elevenLabs->waitForConnections(1));
        session->sendAudio(chunk(0));
        QCOMPARE(runTask(session->finish()), u"done"_s);
        QTest::qWait(400); // the watchdog fires into an answered finish
        // A further completeTranscription call on an already answered finish must also leave no
        // warnings.
        session->completeTranscription(true);
        QCOMPARE(warnings(), QStringList());
    }

    void theLastReferenceMayGoOnTheAudioThread_data() { addProviderRows(); }
    void theLastReferenceMayGoOnTheAudioThread()
    {
        QFETCH(Provider, provider);
        RealtimeServiceServer &peer = server(provider);
        auto session = RealtimeTranscriptionSession::create(route(providerName(provider)), {}, options());
        QVERIFY(peer.waitForConnections(1));
        const std::weak_ptr<RealtimeTranscriptionSession> weak = session;
        // The thread takes the only strong reference and releases it there, so weak.expired()
        // proves the session was destroyed on that thread.
        std::thread audio([session = std::move(session)]() mutable {
            session->sendAudio(chunk(0));
            session.reset();
        });
        audio.join();
        QVERIFY(weak.expired());
        // The connection still closes, with no fallback and no warning.
        QVERIFY(peer.waitForDisconnected(0));
        QTest::qWait(50);
        QCOMPARE(fallbacks(), QStringList());
        QCOMPARE(warnings(), QStringList());
    }
};

// Starts a core application only; the sockets and timers need an event loop but no GUI.
QTEST_GUILESS_MAIN(TestRealtimeTranscriptionSession)
#include "tst_realtime_transcription_session.moc"
