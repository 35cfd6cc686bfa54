/*
 * Drives the OpenAI client against a local OpenAIRealtimeServer. It checks the handshake target
 * and headers, the session.update sent first on every connection, and the append and commit
 * messages that follow it. It also checks how each incoming frame, text or binary, maps onto
 * CallbackLog entries. This client sends its token in an Authorization header, so the handshake
 * check expects exactly that one header beyond the WebSocket upgrade's own. Each test builds its
 * own server, passes its url() to the client and connects with kToken converted by fromLatin1.
 */
#include "Tavi_Ruved/dictation/realtime/OpenAIRealtimeSTT.h"
#include "Tavi_Ruved/dictation/realtime/tests/CallbackLog.h"
#include "testing/Wait.h"
#include "testing/realtime/OpenAIRealtimeServer.h"

#include <QJsonDocument>
#include <QTest>

using namespace tavi;
using namespace tavi::testing;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// The server is built with these bytes and the client gets the same value through fromLatin1. The
// Bearer header must therefore match byte for byte, + and / included.
const QByteArray kToken = "ek_test+token/1";

// Invalid JSON or a non-object yields an empty object, so a bad message fails the comparison.
QJsonObject parse(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

} // namespace

class TestOpenAIRealtimeSTT : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theHandshakeAndTheSessionUpdateAreExactlyTheServices()
    {
        OpenAIRealtimeServer server(kToken);
        OpenAIRealtimeSTT client(server.url());
        client.connect(QString::fromLatin1(kToken));
        // The first text after the upgrade is the session.update, so one message is enough to
        // inspect it.
        QVERIFY(server.waitForMessages(0, 1));

        const HttpRequest &handshake = server.connection(0).handshake();
        QCOMPARE(handshake.method, QByteArray("GET"));
        QCOMPARE(handshake.target, QByteArray("/v1/realtime?intent=transcription"));
        QCOMPARE(handshake.header("Authorization"), "Bearer " + kToken);
        // Only the WebSocket upgrade's own headers besides the token.
        QCOMPARE(handshake.headerNames(),
                 (QStringList{u"authorization"_s, u"connection"_s, u"host"_s, u"sec-websocket-key"_s,
                              u"sec-websocket-version"_s, u"upgrade"_s}));

        const QString text = server.connection(0).texts().first();
        // The message must be compact JSON, with no newlines and no space after a colon.
        QVERIFY2(!text.contains(u'\n') && !text.contains(u": "), qPrintable(text));
        const QJsonObject expected = parse(uR"({"type":"session.update","session":{"type":"transcription",
            "audio":{"input":{"format":{"type":"audio/pcm","rate":24000},
                              "transcription":{"model":"gpt-4o-mini-transcribe"},
                              "turn_detection":{"type":"server_vad","threshold":0.5,
                                                "prefix_padding_ms":300,"silence_duration_ms":350}}}}})"_s);
        // Guards the expected literal itself: a typo in it would parse to an empty object and make
        // the comparison below meaningless.
        QVERIFY(!expected.isEmpty());
        QCOMPARE(parse(text), expected);
        // QJsonValue stores numbers as doubles, so the comparison cannot tell 24000 from 24000.0.
        // The raw text confirms the rate is written as an integer.
        QVERIFY(text.contains(u"\"rate\":24000") && !text.contains(u"24000."));
    }

    void audioAndCommitMessagesFollowTheSessionUpdate()
    {
        OpenAIRealtimeServer server(kToken);
        OpenAIRealtimeSTT client(server.url());
        client.connect(QString::fromLatin1(kToken));
        const QByteArray first("\x01\x00\xff\x7f", 4);
        const QByteArray second(2048, '\x5a');
        client.sendAudio(first);
        client.sendAudio(second);
        client.commit();
        // Four messages: the session.update preamble, two appends and the commit.
        QVERIFY(server.waitForMessages(0, 4));

        const QStringList texts = server.connection(0).texts();
        QCOMPARE(parse(texts[0]).value(u"type"_s).toString(), u"session.update"_s);
        QCOMPARE(parse(texts[1]),
                 (QJsonObject{{u"type"_s, u"input_audio_buffer.append"_s}, {u"audio"_s, u"AQD/fw=="_s}}));
        QCOMPARE(parse(texts[2]), (QJsonObject{{u"type"_s, u"input_audio_buffer.append"_s},
                                               {u"audio"_s, QString::fromLatin1(second.toBase64())}}));
        // The commit carries only its type and no audio of its own.
        QCOMPARE(parse(texts[3]), (QJsonObject{{u"type"_s, u"input_audio_buffer.commit"_s}}));
        QCOMPARE(server.audio(0), first + second);
    }

    void eachEventReachesOnlyItsCallback_data()
    {
        QTest::addColumn<QStringList>("frames"); // "binary:" sends the rest as a binary frame
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("a completed transcription is a segment")
            << QStringList{uR"({"type":"conversation.item.input_audio_transcription.completed","transcript":"hi there"})"_s}
            << QStringList{u"segment:hi there"_s};
        // The type is matched on its suffix, so any prefix before
        // .input_audio_transcription.completed still gives a segment.
        QTest::newRow("any prefix before the completed suffix counts")
            << QStringList{uR"({"type":"x.input_audio_transcription.completed","transcript":"a"})"_s}
            << QStringList{u"segment:a"_s};
        QTest::newRow("a completion without a transcript is an empty segment")
            << QStringList{uR"({"type":"conversation.item.input_audio_transcription.completed"})"_s}
            << QStringList{u"segment:"_s};
        // A transcript that is not a string is read as empty rather than skipped, so the
        // completion still yields its segment.
        QTest::newRow("a transcript that is not a string is an empty segment")
            << QStringList{uR"({"type":"conversation.item.input_audio_transcription.completed","transcript":7})"_s}
            << QStringList{u"segment:"_s};
        QTest::newRow("an acknowledged commit")
            << QStringList{uR"({"type":"input_audio_buffer.committed","item_id":"i1"})"_s}
            << QStringList{u"committed"_s};
        // Only the input_audio_buffer_commit_empty code becomes commitFailed. Every other code, a
        // missing error object and a non-string code all become onDisconnected.
        QTest::newRow("an empty commit is a refusal, not a disconnect")
            << QStringList{uR"({"type":"error","error":{"code":"input_audio_buffer_commit_empty"}})"_s}
            << QStringList{u"commitFailed"_s};
        QTest::newRow("any other error code is a disconnect")
            << QStringList{uR"({"type":"error","error":{"code":"invalid_api_key"}})"_s}
            << QStringList{u"disconnected"_s};
        QTest::newRow("an error without an error object is a disconnect")
            << QStringList{uR"({"type":"error"})"_s} << QStringList{u"disconnected"_s};
        QTest::newRow("an error whose code is not a string is a disconnect")
            << QStringList{uR"({"type":"error","error":{"code":42}})"_s} << QStringList{u"disconnected"_s};
        // input_audio_buffer.committed.extra fires nothing, which shows the committed event is
        // matched on the whole type and not on a prefix.
        QTest::newRow("notices, deltas and speech events call nothing")
            << QStringList{uR"({"type":"session.updated"})"_s,
                           uR"({"type":"conversation.item.input_audio_transcription.delta","delta":"h"})"_s,
                           uR"({"type":"input_audio_buffer.speech_started"})"_s,
                           uR"({"type":"input_audio_buffer.committed.extra"})"_s, uR"({"transcript":"x"})"_s}
            << QStringList{};
        // The binary frame holds a valid committed event, yet it is ignored: only text frames are
        // read as events.
        QTest::newRow("frames that are not JSON objects are ignored")
            << QStringList{u"not json"_s, u"[1,2]"_s, u"\"text\""_s,
                           u"binary:{\"type\":\"input_audio_buffer.committed\"}"_s}
            << QStringList{};
    }

    void eachEventReachesOnlyItsCallback()
    {
        QFETCH(QStringList, frames);
        QFETCH(QStringList, expected);
        OpenAIRealtimeServer server(kToken);
        CallbackLog log;
        OpenAIRealtimeSTT client(server.url());
        log.attach(client);
        client.connect(QString::fromLatin1(kToken));
        QVERIFY(server.waitForConnections(1));

        for (const QString &frame : frames) {
            // mid(7) removes the seven-character "binary:" prefix before the payload is sent as a
            // binary frame.
            if (frame.startsWith(u"binary:"))
                server.sendBinary(0, frame.mid(7).toUtf8());
            else
                server.send(0, frame);
        }
        // The loop goes on after whatever came before: a last event marks the end.
        server.send(0, uR"({"type":"conversation.item.input_audio_transcription.completed","transcript":"end"})"_s);
        QVERIFY(waitUntil([&] { return log.entries.contains(u"segment:end"_s); }));
        // The end marker here fires only onSegment. This differs from the ElevenLabs client, where
        // a committed transcript also fires onCommitted.
        expected.append(u"segment:end"_s);
        QCOMPARE(log.entries, expected);
    }
};

QTEST_GUILESS_MAIN(TestOpenAIRealtimeSTT)
#include "tst_openai_realtime_stt.moc"
