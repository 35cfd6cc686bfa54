/*
 * Tests the client's streamed clean-up against a loopback backend. Each case sets how the backend
 * answers: the pieces and their pacing, a status, a stall, a dropped connection or silence. It
 * then calls streamCleanUp through Fixture::stream and checks the request body, the texts handed
 * to the delivery callback and the final result or error. Fixture::stream gathers every delivery
 * into an Outcome and catches a TaviBackendError into that same Outcome, so a test reads only what
 * stream returns. Time-outs are 400 ms so stalled cases end quickly. Some cases swap in their own
 * monotonic clock to decide when the client may pass a growth on.
 */
#include "Tavi_Ruved/dictation/backend/TaviBackendClient.h"
#include "Tavi_Ruved/dictation/backend/tests/BackendClientFixture.h"
#include "Tavi_Ruved/services/TaviBackendError.h"
#include "testing/CoroTest.h"
#include "testing/ManualClock.h"
#include "testing/backend/LoopbackBackend.h"

#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QTest>
#include <QTimeZone>

#include <ctime>
#include <memory>
#include <optional>

using namespace tavi;
using namespace tavi::testing;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Mode = LoopbackBackend::Mode;
using Behaviour = LoopbackBackend::Behaviour;

namespace {

// The token every stream sends; theRequestIsTheCleanUpWithStreamOn expects it back as the bearer
// token.
const QString kIdToken = u"id-token-xyz"_s;
// U+FFFD, the character a bad byte decodes to: split characters must never show it, and invalid
// bytes must.
const QChar kReplacement(QChar::ReplacementCharacter);

// One call of the delivery callback, with the steady-clock time the call came in and the text
// handed over.
struct Delivery {
    std::chrono::steady_clock::time_point at;
    QString text;
};

// A stream's end state: result is set only when streamCleanUp returns and error only when it
// throws, while deliveries are kept either way, so a failing case still sees what came before the
// failure.
struct Outcome {
    QList<Delivery> deliveries;
    std::optional<QString> result;
    std::optional<TaviBackendError> error;

    // The delivered texts in order, for QCOMPARE and for readable failure messages.
    QStringList texts() const
    {
        QStringList all;
        for (const Delivery &delivery : deliveries)
            all << delivery.text;
        return all;
    }
};

// Appends and finishes at once, so the callback never holds the client up between reads.
QCoro::Task<> record(QList<Delivery> *deliveries, QString text)
{
    deliveries->append({std::chrono::steady_clock::now(), std::move(text)});
    co_return;
}

// 400 ms for the plain request and both clean-up time-outs: short enough that the stall and
// silence cases end quickly, long enough for answered requests. Every other option keeps the
// Options default, including the delivery interval and the clocks.
TaviBackendClient::Options options()
{
    TaviBackendClient::Options options;
    options.requestTimeout = 400ms;
    options.cerebrasCleanupTimeout = 400ms;
    options.cleanupTimeout = 400ms;
    return options;
}

struct Fixture : BackendClientFixture {
    explicit Fixture(TaviBackendClient::Options o = options()) : BackendClientFixture(std::move(o)) {}

    // Sends a fixed style, 4.5 audio seconds and openai as the speech provider, so cases vary only
    // the transcript, route and dictionary.
    Outcome stream(const QString &transcript = u"um hello"_s, std::optional<DictationRoute> route = std::nullopt,
                   QStringList dictionary = {})
    {
        Outcome outcome;
        // The callback captures a pointer into this outcome; runTask finishes before stream
        // returns, so every append lands in the live object.
        QList<Delivery> *deliveries = &outcome.deliveries;
        try {
            outcome.result = runTask(
                client.streamCleanUp(transcript, QJsonObject{{u"tone"_s, u"formal"_s}}, 4.5, kIdToken, dictionary,
                                     route, u"openai"_s, u"gpt-4o-mini-transcribe"_s,
                                     [deliveries](QString text) { return record(deliveries, std::move(text)); }));
        } catch (const TaviBackendError &error) {
            // Only backend errors are caught; any other exception fails the test.
            outcome.error = error;
        }
        return outcome;
    }
};

// Cuts bytes into pieces of size bytes, the last one possibly shorter: 40 spaces at 4 give ten
// pieces, 100 bytes at 1 give a hundred. A size of zero or less would never end the loop.
QList<QByteArray> piecesOf(const QByteArray &bytes, qsizetype size)
{
    QList<QByteArray> pieces;
    for (qsizetype at = 0; at < bytes.size(); at += size)
        pieces << bytes.mid(at, size);
    return pieces;
}

} // namespace

// Lets the data columns below carry these enum types.
Q_DECLARE_METATYPE(tavi::testing::LoopbackBackend::Behaviour)
Q_DECLARE_METATYPE(tavi::TaviBackendError::Kind)

class TestStreamedCleanup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // en_US makes the body's locale "en_US".
    void initTestCase()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // The day key is the date where the user is; fixed here so noon UTC is that day.
        qputenv("TZ", "UTC");
        // tzset makes the C library read the new TZ, which qputenv alone does not.
        tzset();
    }

    void theRequestIsTheCleanUpWithStreamOn()
    {
        TaviBackendClient::Options o = options();
        // Noon UTC on 9 March 2026, with TZ set to UTC, gives the localDay "2026-03-09".
        const QDateTime now(QDate(2026, 3, 9), QTime(12, 0), QTimeZone::utc());
        o.now = [now] { return now; };
        Fixture f(o);
        const DictationRoute route{
            u"openai"_s, u"gpt-4o-mini-transcribe"_s, u"cerebras"_s, u"gpt-oss-120b"_s, u"rt"_s, 3000, false,
            u"backend"_s};
        // Surrounding blanks test trimming: the body's text is "um hello". The route's cerebras
        // clean-up provider, 3000 seconds and under-budget flag are all expected in the body, and
        // the two terms go in as a JSON array.
        f.stream(u" um hello \n"_s, route, {u"Tavi"_s, u"Voviz"_s});

        const HttpRequest request = f.backend.lastRequest(Mode::streamedCleanup);
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, u"/"_s);
        QCOMPARE(request.bearerToken(), kIdToken.toUtf8());
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        // A clean-up carries its dictionary in the body, never in the header that uploads use.
        QVERIFY(!request.hasHeader("X-Tavi-Dictionary"));
        const QJsonObject expected{
            {u"mode"_s, u"cleanup"_s},
            {u"provider"_s, u"cerebras"_s},
            {u"text"_s, u"um hello"_s},
            {u"locale"_s, u"en_US"_s},
            {u"audioSeconds"_s, 4.5},
            {u"localDay"_s, u"2026-03-09"_s},
            {u"style"_s, QJsonObject{{u"tone"_s, u"formal"_s}}},
            {u"client"_s, u"mac"_s},
            {u"sttProvider"_s, u"openai"_s},
            {u"sttModel"_s, u"gpt-4o-mini-transcribe"_s},
            {u"overCostBudget"_s, false},
            {u"monthlySecondsAtStart"_s, 3000},
            {u"dictionary"_s, QJsonArray{u"Tavi"_s, u"Voviz"_s}},
            {u"stream"_s, true},
        };
        // Whole-object comparison, so a missing or extra key fails too.
        QCOMPARE(request.json().object(), expected);
    }

    // Blank text is refused as an empty result before any request is made and before any delivery.
    void aBlankTranscriptSendsNothing()
    {
        Fixture f;
        const Outcome outcome = f.stream(u" \n\t "_s);
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->kind(), TaviBackendError::Kind::emptyResult);
        QVERIFY(outcome.deliveries.isEmpty());
        QCOMPARE(f.backend.requests().size(), 0);
    }

    void aBodyThatArrivesAtOnceIsDeliveredOnceAtTheEnd()
    {
        Fixture f;
        // One piece with no delay: the raw text, blanks and newline included, is delivered once,
        // and only the result is trimmed.
        f.backend.setStreamPieces({"  Hello there, General Kenobi.\n"}, 0ms);
        const Outcome outcome = f.stream();
        QCOMPARE(outcome.texts(), QStringList{u"  Hello there, General Kenobi.\n"_s});
        QCOMPARE(outcome.result, u"Hello there, General Kenobi."_s);
    }

    // However the body arrives, a clock that never reaches the next delivery time lets
    // only the whole text through, once, at the end.
    void nothingIsDeliveredBeforeTheIntervalHasPassed()
    {
        TaviBackendClient::Options o = options();
        // Never advanced, so the clock never reaches the next delivery time.
        ManualClock clock;
        o.monotonicClock = clock.source();
        Fixture f(o);
        const QString text = u"The quick brown fox jumps over the lazy dog, again and again.\n"_s;
        f.backend.setCleanedText(text);
        // The text goes out paced rather than at once, giving the client many reads in which it
        // could deliver early.
        f.backend.setStreamPacing(4, 20ms);
        const Outcome outcome = f.stream();
        QCOMPARE(outcome.result, text.trimmed());
        QCOMPARE(outcome.texts(), QStringList{text});
    }

    // A clock that passes a whole interval at every look lets each growth through: the
    // caller sees growing prefixes, then the whole text once more.
    void eachGrowthIsDeliveredOnceTheIntervalHasPassed()
    {
        TaviBackendClient::Options o = options();
        // Shared so the lambda, copied into the options, keeps one count across copies.
        auto now = std::make_shared<std::chrono::milliseconds>(0);
        // Each read adds one delivery interval, so every look finds a whole interval gone: at 100
        // ms per piece, each of the three pieces can be delivered as it lands.
        o.monotonicClock = [now, step = o.streamDeliveryInterval] { return *now += step; };
        Fixture f(o);
        f.backend.setStreamPieces({"The quick ", "brown fox ", "jumps.\n"}, 100ms);
        const Outcome outcome = f.stream();
        QCOMPARE(outcome.result, u"The quick brown fox jumps."_s);

        const QList<Delivery> &deliveries = outcome.deliveries;
        // At least one growing prefix plus the final whole text.
        QVERIFY2(deliveries.size() >= 2, qPrintable(outcome.texts().join(u'|')));
        QVERIFY(deliveries.first().text.startsWith(u"The quick"_s));
        QCOMPARE(deliveries.last().text, u"The quick brown fox jumps.\n"_s);
        // i + 1 stops before the last delivery, which repeats the whole text and need be no longer
        // than the one before it.
        for (qsizetype i = 1; i + 1 < deliveries.size(); ++i)
            QVERIFY(deliveries[i].text.size() > deliveries[i - 1].text.size());
        // Every delivery, the last included, extends the one before it.
        for (qsizetype i = 1; i < deliveries.size(); ++i)
            QVERIFY(deliveries[i].text.startsWith(deliveries[i - 1].text));
    }

    void theLastDeliveryKeepsTheTrailingNewline()
    {
        Fixture f;
        // Two pieces 100 ms apart with the default clock; the newline rides in the last piece.
        f.backend.setStreamPieces({"Hello ", "there.\n"}, 100ms);
        const Outcome outcome = f.stream();
        QCOMPARE(outcome.deliveries.last().text, u"Hello there.\n"_s);
        QCOMPARE(outcome.result, u"Hello there."_s);
    }

    // Pieces 100 ms apart each get their own delivery, so a half character would show.
    void aCharacterSplitAcrossReadsAppearsOnlyWhole_data()
    {
        // Each row splits one multi-byte UTF-8 character over reads, and the text column is what
        // the bytes decode to.
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<QString>("text");
        QTest::newRow("two bytes split in the middle") << QList<QByteArray>{"Gr", "\xc3",
                                                                            "\xbc\xc3\x9f"
                                                                            "e"}
                                                       << u"Grüße"_s;
        QTest::newRow("three bytes over three reads")
            << QList<QByteArray>{"5 \xe2", "\x82", "\xac net"} << u"5 € net"_s;
        QTest::newRow("an emoji cut after its first byte") << QList<QByteArray>{"ok \xf0", "\x9f\x98\x80"} << u"ok 😀"_s;
    }
    void aCharacterSplitAcrossReadsAppearsOnlyWhole()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QString, text);
        Fixture f;
        f.backend.setStreamPieces(pieces, 100ms);
        const Outcome outcome = f.stream();
        QCOMPARE(outcome.result, text);
        // 100 ms between pieces makes room for deliveries before the end.
        QVERIFY(outcome.deliveries.size() >= 2);
        for (const Delivery &delivery : outcome.deliveries) {
            QVERIFY2(!delivery.text.contains(kReplacement), qPrintable(delivery.text));
            QVERIFY(text.startsWith(delivery.text));
            // A four-byte character becomes two UTF-16 units, so a delivery must not end on the
            // first of the pair.
            QVERIFY(!delivery.text.back().isHighSurrogate());
        }
    }

    // A bad byte is shown as a replacement character; what follows it still arrives.
    void anInvalidByteDoesNotSwallowTheRest_data()
    {
        // Each row puts a byte that can never finish a character among valid text.
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<QString>("text");
        QTest::newRow("a byte that is never valid")
            << QList<QByteArray>{"Caf", "\xff", "\xc3\xa9 au lait"} << u"Caf\uFFFDé au lait"_s;
        QTest::newRow("a lead byte whose character never comes")
            << QList<QByteArray>{"na\xc3", "ive"} << u"na\uFFFDive"_s;
        QTest::newRow("a stray continuation byte") << QList<QByteArray>{"a\x80", "b"} << u"a\uFFFDb"_s;
    }
    void anInvalidByteDoesNotSwallowTheRest()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QString, text);
        Fixture f;
        f.backend.setStreamPieces(pieces, 20ms);
        const Outcome outcome = f.stream();
        QCOMPARE(outcome.result, text);
        // No trailing newline here, so the last delivery equals the result exactly.
        QCOMPARE(outcome.deliveries.last().text, text);
    }

    void aReplyThatEndsInsideACharacterDropsTheFragment()
    {
        Fixture f;
        // The reply ends on a lead byte: that fragment is left out of the result rather than shown
        // as U+FFFD.
        f.backend.setStreamPieces({"Danke sch", "\xc3"}, 20ms);
        const Outcome outcome = f.stream();
        QCOMPARE(outcome.result, u"Danke sch"_s);
    }

    void aBlankBodyIsAnEmptyResult()
    {
        Fixture f;
        // Forty blanks in ten pieces: any delivery can only be blank, and the trimmed result is
        // empty, so the call fails.
        f.backend.setStreamPieces(piecesOf(QByteArray(40, ' '), 4), 20ms);
        const Outcome outcome = f.stream();
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->kind(), TaviBackendError::Kind::emptyResult);
        for (const Delivery &delivery : outcome.deliveries)
            QVERIFY(delivery.text.trimmed().isEmpty());
    }

    void failuresBeforeTheBodyDeliverNothing_data()
    {
        QTest::addColumn<Behaviour>("behaviour");
        QTest::addColumn<TaviBackendError::Kind>("kind");
        QTest::addColumn<QString>("text");
        // Each row makes the backend fail before sending any body; the text is what the user is
        // shown.
        QTest::newRow("a 401 asks to sign in")
            << Behaviour::rejectToken << TaviBackendError::Kind::authRequired << u"Sign in to Tavi Voviz first."_s;
        // The 500's JSON message is not read on the streamed path, so only its status shows.
        QTest::newRow("a 500 with a JSON body shows only its status")
            << Behaviour::fail << TaviBackendError::Kind::http << u"Server error (500)."_s;
        // The stall outlasts the 400 ms time-out and ends as a transport failure.
        QTest::newRow("no answer within the time-out is unreachable")
            << Behaviour::stall << TaviBackendError::Kind::transport
            << u"You're offline or the server is unreachable."_s;
    }
    void failuresBeforeTheBodyDeliverNothing()
    {
        QFETCH(Behaviour, behaviour);
        QFETCH(TaviBackendError::Kind, kind);
        QFETCH(QString, text);
        Fixture f;
        f.backend.setBehaviour(Mode::streamedCleanup, behaviour);
        const Outcome outcome = f.stream();
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->kind(), kind);
        QCOMPARE(outcome.error->errorDescription(), text);
        // With no body, the callback is never called.
        QVERIFY(outcome.deliveries.isEmpty());
    }

    // What was delivered stays with the caller; the break itself is still an error.
    void aStreamThatBreaksAfterSomeTextIsUnreachable_data()
    {
        QTest::addColumn<HttpReply>("reply");
        // Three chunks 150 ms apart; then the connection ends without the chunked body's end.
        HttpReply dropped = HttpReply::chunked(200, {{150ms, "Hello "}, {150ms, "there "}, {150ms, "General "}});
        dropped.finishChunks = false;
        QTest::newRow("the connection drops") << dropped;
        // The fourth chunk waits 5 s, far past the 400 ms time-out, so the client gives up while
        // waiting.
        QTest::newRow("the backend falls silent past the time-out")
            << HttpReply::chunked(200, {{150ms, "Hello "}, {150ms, "there "}, {150ms, "General "}, {5s, "Kenobi"}});
    }
    void aStreamThatBreaksAfterSomeTextIsUnreachable()
    {
        QFETCH(HttpReply, reply);
        Fixture f;
        f.backend.setReply(Mode::streamedCleanup, reply);
        const Outcome outcome = f.stream();
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->kind(), TaviBackendError::Kind::transport);
        QCOMPARE(outcome.error->errorDescription(), u"You're offline or the server is unreachable."_s);
        // The 150 ms gaps leave room for at least one delivery before the break.
        QVERIFY(!outcome.deliveries.isEmpty());
        for (const Delivery &delivery : outcome.deliveries)
            QVERIFY(u"Hello there General "_s.startsWith(delivery.text));
    }

    // Each byte comes well within the idle time-out, but the whole reply takes too long.
    void aReplyThatTricklesOnPastTheOverallLimitIsGivenUp()
    {
        TaviBackendClient::Options o = options();
        // An overall limit for the whole reply: 100 bytes 50 ms apart take about 5 s, far past 500
        // ms, while each 50 ms gap stays under the 400 ms idle time-out.
        o.resourceTimeout = 500ms;
        Fixture f(o);
        f.backend.setStreamPieces(piecesOf(QByteArray(100, 'a'), 1), 50ms);
        const Outcome outcome = f.stream();
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->kind(), TaviBackendError::Kind::transport);
    }
};

// No GUI is needed; the Qt event loop runs the network and the coroutines.
QTEST_GUILESS_MAIN(TestStreamedCleanup)
#include "tst_streamed_cleanup.moc"
