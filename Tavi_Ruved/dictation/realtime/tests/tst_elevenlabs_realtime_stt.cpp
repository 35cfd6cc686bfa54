/*
 * Drives the ElevenLabs client against a local ElevenLabsRealtimeServer and checks both directions
 * of the wire. It covers the handshake URL and its query items, the dictionary terms the client
 * keeps and sends, the JSON messages for audio and commit, and which CallbackLog entries each
 * incoming event produces. Each test builds its own server first, gives the client that server's
 * url(), and then calls connect() with the same token the server was built with. Messages are read
 * only after a waitFor… helper or waitUntil has confirmed they arrived, so no test depends on a
 * fixed sleep.
 */
#include "Tavi_Ruved/dictation/realtime/ElevenLabsRealtimeSTT.h"
#include "Tavi_Ruved/dictation/realtime/tests/CallbackLog.h"
#include "testing/Wait.h"
#include "testing/realtime/ElevenLabsRealtimeServer.h"

#include <QJsonDocument>
#include <QTest>

using namespace tavi;
using namespace tavi::testing;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// What a short-lived token may contain, and what must survive a query string.
const QString kToken = u"sk+a/b=c&d#e f"_s;

// Text that is not a JSON object, or not valid JSON at all, yields an empty object, so a malformed
// message fails the comparison instead of throwing.
QJsonObject parse(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// Builds term1 up to termN, counting from 1. For a count of 3 the list is term1, term2, term3, and
// for zero or less it is empty.
QStringList numbered(int count)
{
    QStringList list;
    for (int i = 1; i <= count; ++i)
        list.append(u"term%1"_s.arg(i));
    return list;
}

} // namespace

// Every slot makes a fresh server and client, so no connection or log carries over between tests
// or data rows.
class TestElevenLabsRealtimeSTT : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The terms include &, +, #, = and accented letters, and the token holds +, /, =, &, # and a
    // space. Each of them must come back unchanged once the server decodes the query, which shows
    // the client escapes every value.
    void theConnectionUrlCarriesTheWholeConfiguration()
    {
        ElevenLabsRealtimeServer server(kToken.toUtf8());
        ElevenLabsRealtimeSTT client({u"R&D"_s, u"C++"_s, u"#hashtag"_s, u"a=b"_s, u"naïve café"_s}, server.url());
        client.connect(kToken);
        // connection(0) is read only after this wait, because it exists only once the server has
        // accepted the connection.
        QVERIFY(server.waitForConnections(1));

        const HttpRequest &handshake = server.connection(0).handshake();
        QCOMPARE(handshake.method, QByteArray("GET"));
        QCOMPARE(handshake.path, u"/v1/speech-to-text/realtime"_s);
        const ElevenLabsRealtimeServer::QueryItems expected{{u"model_id"_s, u"scribe_v2_realtime"_s},
                                                            {u"audio_format"_s, u"pcm_24000"_s},
                                                            {u"commit_strategy"_s, u"manual"_s},
                                                            {u"token"_s, kToken},
                                                            {u"keyterms"_s, u"R&D"_s},
                                                            {u"keyterms"_s, u"C++"_s},
                                                            {u"keyterms"_s, u"#hashtag"_s},
                                                            {u"keyterms"_s, u"a=b"_s},
                                                            {u"keyterms"_s, u"naïve café"_s}};
        // Decoded values are compared rather than raw text, so any valid percent-encoding passes.
        // The expected list puts the four fixed items first and then one keyterms item for each
        // term, in the order given.
        QCOMPARE(ElevenLabsRealtimeServer::decodedQuery(handshake), expected);
        // No header of its own: the token travels in the query.
        QCOMPARE(handshake.headerNames(), (QStringList{u"connection"_s, u"host"_s, u"sec-websocket-key"_s,
                                                       u"sec-websocket-version"_s, u"upgrade"_s}));
    }

    // Each row pairs the terms given to the constructor with the terms that must reach the server
    // after trimming, dropping and capping.
    void dictionaryTermsAreNormalised_data()
    {
        QTest::addColumn<QStringList>("given");
        QTest::addColumn<QStringList>("sent");

        QTest::newRow("no terms leave only the fixed items") << QStringList{} << QStringList{};
        QTest::newRow("terms are trimmed of spaces and newlines")
            << QStringList{u"  Tavi \n"_s, u"\tVoviz"_s} << QStringList{u"Tavi"_s, u"Voviz"_s};
        QTest::newRow("empty and blank terms are dropped")
            << QStringList{u""_s, u"   "_s, u"\n\t"_s, u"kept"_s} << QStringList{u"kept"_s};
        // A term is kept when it is at most 20 characters after trimming. The third entry is 22
        // characters with its spaces, so it survives as 20 c's.
        QTest::newRow("twenty characters stay and twenty-one are dropped")
            << QStringList{QString(20, u'a'), QString(21, u'b'), u" "_s + QString(20, u'c') + u" "_s}
            << QStringList{QString(20, u'a'), QString(20, u'c')};
        // Length is counted in visible characters, not code units. An e with a combining accent
        // counts once, so 20 of them (40 code units) pass while 21 are dropped. Twenty skin-toned
        // thumbs, each four UTF-16 units, also pass.
        QTest::newRow("characters are counted as the user sees them")
            << QStringList{u"e\u0301"_s.repeated(20), u"e\u0301"_s.repeated(21), u"👍🏽"_s.repeated(20)}
            << QStringList{u"e\u0301"_s.repeated(20), u"👍🏽"_s.repeated(20)};
        // Only 50 terms are sent, so term51 to term60 are cut.
        QTest::newRow("only the first fifty are sent") << numbered(60) << numbered(50);
        // The empty term and the 30-character term are discarded before counting, so the 50 sent
        // are term1 to term50 of the 51 numbered ones.
        QTest::newRow("dropped terms do not count towards fifty")
            << (QStringList{u""_s, QString(30, u'x')} + numbered(51)) << numbered(50);
        // No de-duplication or case folding takes place: Foo appears twice and foo stays separate,
        // all in their original positions.
        QTest::newRow("order, repeats and case are kept") << QStringList{u"Foo"_s, u"bar"_s, u"foo"_s, u"Foo"_s}
                                                          << QStringList{u"Foo"_s, u"bar"_s, u"foo"_s, u"Foo"_s};
    }

    void dictionaryTermsAreNormalised()
    {
        QFETCH(QStringList, given);
        QFETCH(QStringList, sent);
        ElevenLabsRealtimeServer server(kToken.toUtf8());
        ElevenLabsRealtimeSTT client(given, server.url());
        // keyterms() already holds the normalised list before connect() is called.
        QCOMPARE(client.keyterms(), sent);
        client.connect(kToken);
        QVERIFY(server.waitForConnections(1));
        QCOMPARE(server.keyterms(0), sent);
        // The 4 counts model_id, audio_format, commit_strategy and token. For the 50-term rows the
        // query therefore holds 54 items.
        QCOMPARE(ElevenLabsRealtimeServer::decodedQuery(server.connection(0).handshake()).size(), 4 + sent.size());
    }

    // The commit reuses the input_audio_chunk message type, with empty audio and commit true.
    // Every chunk carries sample_rate 24000.
    void audioChunksAndTheCommitAreChunkMessages()
    {
        ElevenLabsRealtimeServer server(kToken.toUtf8());
        ElevenLabsRealtimeSTT client({}, server.url());
        client.connect(kToken);
        // The length 4 is passed explicitly so the zero byte is kept. Together with 0xff, this
        // makes the client handle the audio as raw bytes.
        const QByteArray first("\x01\x00\xff\x7f", 4);
        const QByteArray second(2048, '\x5a');
        client.sendAudio(first);
        client.sendAudio(second);
        client.commit();
        // Audio and the commit are sent without first waiting for the connection. The server must
        // still receive all three messages.
        QVERIFY(server.waitForMessages(0, 3));

        const QStringList texts = server.connection(0).texts();
        QCOMPARE(texts.size(), 3); // no configuration message
        QCOMPARE(parse(texts[0]), (QJsonObject{{u"message_type"_s, u"input_audio_chunk"_s},
                                               {u"audio_base_64"_s, u"AQD/fw=="_s},
                                               {u"sample_rate"_s, 24000}}));
        QCOMPARE(parse(texts[1]), (QJsonObject{{u"message_type"_s, u"input_audio_chunk"_s},
                                               {u"audio_base_64"_s, QString::fromLatin1(second.toBase64())},
                                               {u"sample_rate"_s, 24000}}));
        QCOMPARE(parse(texts[2]), (QJsonObject{{u"message_type"_s, u"input_audio_chunk"_s},
                                               {u"audio_base_64"_s, u""_s},
                                               {u"commit"_s, true},
                                               {u"sample_rate"_s, 24000}}));
        // The raw text is checked as well. It must contain the empty audio as an empty string, in
        // compact form with no space after the colon.
        QVERIFY(texts[2].contains(u"\"audio_base_64\":\"\""));
        // The server decodes each chunk back to bytes, so an exact concatenation shows nothing was
        // lost or reordered and the commit added no bytes.
        QCOMPARE(server.audio(0), first + second);
        QCOMPARE(server.commitCount(0), 1);
    }

    void eachEventReachesOnlyItsCallbacks_data()
    {
        QTest::addColumn<QStringList>("frames");
        QTest::addColumn<QStringList>("expected");

        // A committed transcript fires onCommitted first and then onSegment, in that order.
        QTest::newRow("a committed transcript is acknowledged, then answered")
            << QStringList{uR"({"message_type":"committed_transcript","text":"hello"})"_s}
            << QStringList{u"committed"_s, u"segment:hello"_s};
        QTest::newRow("one with timestamps counts the same")
            << QStringList{uR"({"message_type":"committed_transcript_with_timestamps","text":"hi","words":[]})"_s}
            << QStringList{u"committed"_s, u"segment:hi"_s};
        QTest::newRow("a committed transcript without text is an empty segment")
            << QStringList{uR"({"message_type":"committed_transcript"})"_s}
            << QStringList{u"committed"_s, u"segment:"_s};
        QTest::newRow("throttling is a refused commit")
            << QStringList{uR"({"message_type":"commit_throttled","error":"slow down"})"_s}
            << QStringList{u"commitFailed"_s};
        // The error fires onDisconnected. The end frame that follows still arrives, which shows
        // the client keeps reading after an error.
        QTest::newRow("an error is a disconnect and the connection goes on")
            << QStringList{uR"({"message_type":"error","error":"bad audio"})"_s} << QStringList{u"disconnected"_s};
        QTest::newRow("partial transcripts and notices call nothing")
            << QStringList{uR"({"message_type":"partial_transcript","text":"hel"})"_s,
                           uR"({"message_type":"session_started","session_id":"s"})"_s}
            << QStringList{};
        // A missing or non-string message_type, an empty object, invalid JSON and a top-level
        // array all pass through without any callback.
        QTest::newRow("events without a string message type are ignored")
            << QStringList{u"{}"_s, uR"({"text":"x"})"_s, uR"({"message_type":5,"text":"x"})"_s, u"nonsense"_s, u"[]"_s}
            << QStringList{};
    }

    // Every row ends with the same committed transcript "end". Frames on one connection are
    // handled in order, so seeing segment:end means every earlier frame was handled. The exact
    // comparison then rules out extra callbacks.
    void eachEventReachesOnlyItsCallbacks()
    {
        QFETCH(QStringList, frames);
        QFETCH(QStringList, expected);
        ElevenLabsRealtimeServer server(kToken.toUtf8());
        CallbackLog log;
        ElevenLabsRealtimeSTT client({}, server.url());
        log.attach(client);
        client.connect(kToken);
        QVERIFY(server.waitForConnections(1));

        for (const QString &frame : frames)
            server.send(0, frame);
        server.send(0, uR"({"message_type":"committed_transcript","text":"end"})"_s);
        QVERIFY(waitUntil([&] { return log.entries.contains(u"segment:end"_s); }));
        // The end frame adds its own committed and segment:end entries after whatever the row
        // expected.
        expected << u"committed"_s << u"segment:end"_s;
        QCOMPARE(log.entries, expected);
    }
};

// QTEST_GUILESS_MAIN starts a core application only; the sockets need an event loop but no GUI.
QTEST_GUILESS_MAIN(TestElevenLabsRealtimeSTT)
#include "tst_elevenlabs_realtime_stt.moc"
