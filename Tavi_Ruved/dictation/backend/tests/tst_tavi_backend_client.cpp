/*
 * Tests TaviBackendClient end to end against a LoopbackBackend on this machine. It covers each
 * operation's request, how statuses and bodies become TaviBackendError kinds and texts, refused
 * redirects and tokens, reply size caps, the base URL setting, route parsing, transcription,
 * clean-up, per-request time-outs and warm-up spacing. Each test builds a Fixture and sets how the
 * backend answers a Mode. It then drives the client through runTask, failureOf or run and checks
 * the requests the backend recorded. The options fix now at kNow, and initTestCase sets UTC and
 * de_CH, so every body's localDay is "2026-06-15" and its locale "de_CH".
 */
#include "Tavi_Ruved/dictation/backend/TaviBackendClient.h"
#include "Tavi_Ruved/dictation/backend/tests/BackendClientFixture.h"
#include "Tavi_Ruved/services/TaviBackendError.h"
#include "platform/core/DayKey.h"
#include "testing/CoroTest.h"
#include "testing/ManualClock.h"
#include "testing/Wait.h"
#include "testing/backend/LoopbackBackend.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QTimeZone>
#include <QTimer>

#include <memory>
#include <optional>

using namespace tavi;
using namespace tavi::testing;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Mode = LoopbackBackend::Mode;
using Behaviour = LoopbackBackend::Behaviour;

namespace {

// The token run and sendMeter send by default; successOfEachMode expects it back after "Bearer ".
const QString kIdToken = u"id-token-abc.def"_s;
// Mid-June, far from any month boundary, so the day and month keys are fixed.
const QDateTime kNow(QDate(2026, 6, 15), QTime(12, 0), QTimeZone::utc());

// Time-outs long enough that no answered request meets them, however slow the machine.
TaviBackendClient::Options patientOptions()
{
    // Starts from the Options defaults, so any option not set here, such as the monotonic clock or
    // maxReplyBytes, keeps them.
    TaviBackendClient::Options options;
    options.requestTimeout = 30s;
    options.routeTimeout = 30s;
    options.cerebrasCleanupTimeout = 30s;
    options.cleanupTimeout = 30s;
    options.generateTimeout = 30s;
    options.warmTimeout = 30s;
    // A fixed wall clock, so localDay and the month checks in UserStats always see 15 June 2026.
    options.now = [] { return kNow; };
    return options;
}

// Short time-outs, for the cases that wait for one to end a stalled request.
TaviBackendClient::Options impatientOptions()
{
    // Copies the patient options so now stays kNow; only the time-outs shrink.
    TaviBackendClient::Options options = patientOptions();
    options.requestTimeout = 300ms;
    options.routeTimeout = 300ms;
    options.cerebrasCleanupTimeout = 300ms;
    options.cleanupTimeout = 300ms;
    options.generateTimeout = 300ms;
    options.warmTimeout = 300ms;
    return options;
}

// Only a stall needs a time-out to end the request; every other behaviour answers, so it gets the
// long time-outs.
TaviBackendClient::Options optionsFor(LoopbackBackend::Behaviour behaviour)
{
    return behaviour == LoopbackBackend::Behaviour::stall ? impatientOptions() : patientOptions();
}

struct Fixture : BackendClientFixture {
    explicit Fixture(TaviBackendClient::Options options = patientOptions()) : BackendClientFixture(std::move(options))
    {
    }
};

// usageMonth says which month the seconds and flag belong to; dictationRouteRequest shows that a
// month other than kNow's counts as no seconds and in budget.
UserStats statsOf(const QString &usageMonth, qint64 monthlySeconds, bool overCostBudget)
{
    UserStats stats;
    stats.usageMonth = usageMonth;
    stats.monthlySeconds = monthlySeconds;
    stats.overCostBudget = overCostBudget;
    return stats;
}

// A route whose speech side is fixed; only the clean-up provider, the month's seconds and the
// over-budget flag vary, and its token is "rt".
DictationRoute routeOf(const QString &cleanupProvider, qint64 monthlySeconds, bool over)
{
    return {u"elevenlabs"_s, u"scribe_v2_realtime"_s, cleanupProvider, u"gpt-oss-120b"_s, u"rt"_s, monthlySeconds, over,
            u"backend"_s};
}

// "term1" to "termN", for showing that only the first 100 terms are sent.
QStringList termsNumbered(int count)
{
    QStringList terms;
    for (int i = 1; i <= count; ++i)
        terms << u"term%1"_s.arg(i);
    return terms;
}

// Runs the task to its end and returns the backend error it threw, or nullopt if it finished; any
// other exception still fails the test.
template<typename T>
std::optional<TaviBackendError> failureOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (const TaviBackendError &error) {
        return error;
    }
    return std::nullopt;
}

// How a request left running in the background ended.
struct Outcome {
    // Set last, after failure, so a waiter that sees ended reads a final failure.
    bool ended = false;
    std::optional<TaviBackendError::Kind> failure;
};

// Runs the request and records how it ended, for cases that must watch it while it is still
// running.
template<typename T>
QCoro::Task<> noteOutcomeOf(QCoro::Task<T> task, std::shared_ptr<Outcome> outcome)
{
    try {
        co_await task;
    } catch (const TaviBackendError &error) {
        outcome->failure = error.kind();
    }
    outcome->ended = true;
}

// The returned task is dropped on purpose: it frees itself when the request ends.
template<typename T>
void noteOutcome(QCoro::Task<T> task, std::shared_ptr<Outcome> outcome)
{
    noteOutcomeOf(std::move(task), std::move(outcome));
}

// The transport every caller shares: a meter report as the controller sends it.
QCoro::Task<QJsonObject> sendMeter(TaviBackendClient &client, const QString &idToken = kIdToken)
{
    // QJsonObject keeps its keys sorted, so the compact body's bytes come out as
    // aReplyObjectIsReturnedAsSent expects.
    const QJsonObject body{{u"mode"_s, u"meter"_s}, {u"text"_s, u"Two words"_s}, {u"client"_s, u"mac"_s}};
    // A meter report uses the plain request time-out.
    return client.sendJSON(client.jsonRequest(idToken, client.options().requestTimeout),
                           QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// One value for each kind of request the client makes; the data rows pair each with the Mode the
// backend files it under.
enum class Operation { dictationRoute, instructionRoute, transcribe, cleanUp, streamedCleanUp, generate, meter };

// Makes one call of the given kind with fixed arguments and drops the result; only errors and the
// recorded requests matter. idToken is taken by value, so the coroutine holds its own copy across
// each co_await.
QCoro::Task<> run(Operation operation, TaviBackendClient &client, QString idToken = kIdToken)
{
    // The month of kNow, 100 seconds, in budget.
    const UserStats stats = statsOf(u"2026-06"_s, 100, false);
    const QStringList terms{u"Tavi"_s};
    switch (operation) {
    case Operation::dictationRoute: co_await client.fetchDictationRoute(idToken, stats); break;
    case Operation::instructionRoute: co_await client.fetchInstructionRoute(idToken, stats); break;
    // Any non-empty bytes will do; an empty upload is refused before sending.
    case Operation::transcribe: co_await client.transcribeAudio("RIFF....WAVE", idToken, terms); break;
    case Operation::cleanUp:
        co_await client.cleanUp(u"um hello"_s, {}, 2.0, idToken, terms, std::nullopt, u"openai"_s, u"m"_s);
        break;
    case Operation::streamedCleanUp:
        // The callback ignores deliveries; only the call's end is awaited.
        co_await client.streamCleanUp(u"um hello"_s, {}, 2.0, idToken, terms, std::nullopt, u"openai"_s, u"m"_s,
                                      [](QString) -> QCoro::Task<> { co_return; });
        break;
    case Operation::generate: {
        const QJsonObject body{{u"mode"_s, u"generate"_s}, {u"instruction"_s, u"Write a haiku"_s}};
        // A generate request uses its own, generate time-out.
        co_await client.sendJSON(client.jsonRequest(idToken, client.options().generateTimeout),
                                 QJsonDocument(body).toJson(QJsonDocument::Compact));
        break;
    }
    case Operation::meter: co_await sendMeter(client, idToken); break;
    }
}

} // namespace

// Lets the data columns and QFETCH carry these types.
Q_DECLARE_METATYPE(Operation)
Q_DECLARE_METATYPE(tavi::testing::LoopbackBackend::Mode)
Q_DECLARE_METATYPE(tavi::testing::LoopbackBackend::Behaviour)
Q_DECLARE_METATYPE(tavi::TaviBackendError::Kind)
Q_DECLARE_METATYPE(std::optional<tavi::DictationRoute>)
Q_DECLARE_METATYPE(std::optional<tavi::TaviBackendError>)
Q_DECLARE_METATYPE(tavi::DictationRoute)
Q_DECLARE_METATYPE(tavi::UserStats)

class TestTaviBackendClient : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // With TZ at UTC, noon UTC on kNow is still 15 June where the user is.
        qputenv("TZ", "UTC");
        // de_CH is what the clean-up bodies must send as locale.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Switzerland));
    }

    // Every operation against each way the backend can let it down.
    void failuresOfEachMode_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<Behaviour>("behaviour");
        QTest::addColumn<TaviBackendError::Kind>("kind");
        QTest::addColumn<QString>("text");

        // Both routes go out as Mode::token, so those two rows check the same backend mode.
        const std::pair<Operation, Mode> operations[] = {
            {Operation::dictationRoute, Mode::token},
            {Operation::instructionRoute, Mode::token},
            {Operation::transcribe, Mode::transcribeAudio},
            {Operation::cleanUp, Mode::cleanup},
            {Operation::streamedCleanUp, Mode::streamedCleanup},
            {Operation::generate, Mode::generate},
            {Operation::meter, Mode::meter},
        };
        // Names line up with operations by index; i walks both together.
        const char *names[] = {"the dictation route",   "the instruction route", "the upload",    "the clean-up",
                               "the streamed clean-up", "a generate request",    "a meter report"};
        const QString offline = u"You're offline or the server is unreachable."_s;
        int i = 0;
        for (const auto &[operation, mode] : operations) {
            const bool streamed = operation == Operation::streamedCleanUp;
            const char *name = names[i++];
            // A rejected token shows the same sign-in text for every operation.
            QTest::addRow("%s with an expired token asks to sign in", name)
                << operation << mode << Behaviour::rejectToken << TaviBackendError::Kind::authRequired
                << u"Sign in to Tavi Voviz first."_s;
            // A streamed clean-up never reads the body of a failure.
            QTest::addRow("%s failing with 500 shows %s", name, streamed ? "the status" : "the backend's message")
                << operation << mode << Behaviour::fail << TaviBackendError::Kind::http
                << (streamed ? u"Server error (500)."_s : LoopbackBackend::kServerErrorMessage);
            // The streamed clean-up's body is read as text rather than JSON, so it has no
            // broken-JSON row.
            if (!streamed)
                QTest::addRow("%s answered with broken JSON is unexpected", name)
                    << operation << mode << Behaviour::malformedJson << TaviBackendError::Kind::decode
                    << u"Unexpected response from Tavi."_s;
            // A stall ends only through the 300 ms time-outs that optionsFor picks for it.
            QTest::addRow("%s that stalls past its time-out is unreachable", name)
                << operation << mode << Behaviour::stall << TaviBackendError::Kind::transport << offline;
            QTest::addRow("%s cut off half-way is unreachable", name)
                << operation << mode << Behaviour::breakMidway << TaviBackendError::Kind::transport << offline;
        }
    }
    void failuresOfEachMode()
    {
        QFETCH(Operation, operation);
        QFETCH(Mode, mode);
        QFETCH(Behaviour, behaviour);
        QFETCH(TaviBackendError::Kind, kind);
        QFETCH(QString, text);
        // Stall rows get the 300 ms time-outs; every other row gets the 30 s ones, which an
        // answered request never meets.
        Fixture f(optionsFor(behaviour));
        f.backend.setStreamPacing(4, 20ms);
        f.backend.setBehaviour(mode, behaviour);

        // run throws the error; failureOf turns it into a value to check.
        const std::optional<TaviBackendError> error = failureOf(run(operation, f.client));
        QVERIFY(error);
        QCOMPARE(error->kind(), kind);
        QCOMPARE(error->errorDescription(), text);
        // Exactly one request: a failure is reported, never retried.
        QCOMPARE(f.backend.requestCount(mode), 1);
    }

    void successOfEachMode_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<Mode>("mode");
        QTest::newRow("the dictation route") << Operation::dictationRoute << Mode::token;
        QTest::newRow("the instruction route") << Operation::instructionRoute << Mode::token;
        QTest::newRow("the upload") << Operation::transcribe << Mode::transcribeAudio;
        QTest::newRow("the clean-up") << Operation::cleanUp << Mode::cleanup;
        QTest::newRow("the streamed clean-up") << Operation::streamedCleanUp << Mode::streamedCleanup;
        QTest::newRow("a generate request") << Operation::generate << Mode::generate;
        QTest::newRow("a meter report") << Operation::meter << Mode::meter;
    }
    // Each request is a POST to the base URL itself with the bearer token as given.
    void successOfEachMode()
    {
        QFETCH(Operation, operation);
        QFETCH(Mode, mode);
        Fixture f;
        // runTask throws on any failure, which fails the row.
        runTask(run(operation, f.client));
        // One request in all, so no operation sends a route or warm-up of its own first.
        QCOMPARE(f.backend.requests().size(), 1);
        const HttpRequest request = f.backend.lastRequest(mode);
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, u"/"_s);
        QCOMPARE(request.header("Authorization"), "Bearer " + kIdToken.toUtf8());
        // An upload is raw WAV; every other request is JSON and never carries the dictionary
        // header.
        if (mode == Mode::transcribeAudio) {
            QCOMPARE(request.header("Content-Type"), QByteArray("audio/wav"));
        } else {
            QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
            QVERIFY(!request.hasHeader("X-Tavi-Dictionary"));
        }
    }

    void statusesAndErrorBodies_data()
    {
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<std::optional<TaviBackendError>>("expected");
        using E = TaviBackendError;
        // The success range runs from 200 through 299; 300 already fails with no message.
        QTest::newRow("200 with an object succeeds")
            << HttpReply::json(200, QJsonObject{{u"ok"_s, true}}) << std::optional<E>();
        QTest::newRow("299 succeeds") << HttpReply::json(299, QJsonObject{}) << std::optional<E>();
        QTest::newRow("300 is a failure") << HttpReply::json(300, QJsonObject{}) << std::optional<E>(E::http(300, {}));
        // An empty 200 is no JSON object, so it fails as a decode error rather than succeeding
        // with nothing.
        QTest::newRow("an empty 200 is unexpected") << HttpReply::empty(200) << std::optional<E>(E::decode());
        QTest::newRow("a 200 holding an array is unexpected")
            << HttpReply::json(200, QJsonArray{1, 2}) << std::optional<E>(E::decode());
        // A 401 always means sign in; its error text is not shown.
        QTest::newRow("a 401 asks to sign in whatever its body says")
            << HttpReply::json(401, QJsonObject{{u"error"_s, u"Quota exceeded"_s}})
            << std::optional<E>(E::authRequired());
        QTest::newRow("a 500 shows the message the body carries")
            << HttpReply::json(500, QJsonObject{{u"message"_s, u"Model overloaded"_s}})
            << std::optional<E>(E::http(500, u"Model overloaded"_s));
        // With no JSON object to read, only the status is shown.
        QTest::newRow("a 503 without a body shows its status")
            << HttpReply::empty(503) << std::optional<E>(E::http(503, {}));
        QTest::newRow("a 503 with a page of HTML shows its status")
            << HttpReply::bytes(503, "<html>busy</html>", "text/html") << std::optional<E>(E::http(503, {}));
        // A string error is preferred to message; the next two rows show that an error that is not
        // a string falls back to message.
        QTest::newRow("the error string wins over the message")
            << HttpReply::json(429, QJsonObject{{u"message"_s, u"m"_s}, {u"error"_s, u"Slow down"_s}})
            << std::optional<E>(E::http(429, u"Slow down"_s));
        QTest::newRow("an error object gives way to the message")
            << HttpReply::json(400, QJsonObject{{u"error"_s, QJsonObject{{u"code"_s, 7}}}, {u"message"_s, u"Bad"_s}})
            << std::optional<E>(E::http(400, u"Bad"_s));
        QTest::newRow("an error number gives way to the message")
            << HttpReply::json(400, QJsonObject{{u"error"_s, 7}, {u"message"_s, u"Bad"_s}})
            << std::optional<E>(E::http(400, u"Bad"_s));
        // Only top-level fields are read, so an error object's own message is ignored.
        QTest::newRow("a message nested in the error object is not read")
            << HttpReply::json(502, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"inner"_s}}}})
            << std::optional<E>(E::http(502, {}));
        QTest::newRow("the message is used untrimmed")
            << HttpReply::json(500, QJsonObject{{u"error"_s, u" Try later \n"_s}})
            << std::optional<E>(E::http(500, u" Try later \n"_s));
        QTest::newRow("a connection closed without any reply is unreachable")
            << HttpReply::closeWithoutReply() << std::optional<E>(E::transport({}));
    }
    void statusesAndErrorBodies()
    {
        QFETCH(HttpReply, reply);
        QFETCH(std::optional<TaviBackendError>, expected);
        Fixture f;
        // The meter report stands in for every request, since they share this transport.
        f.backend.setReply(Mode::meter, reply);
        const std::optional<TaviBackendError> error = failureOf(sendMeter(f.client));
        // Matching presence first keeps the dereferences below from reaching an empty optional.
        QCOMPARE(error.has_value(), expected.has_value());
        if (!expected)
            return;
        QCOMPARE(error->kind(), expected->kind());
        QCOMPARE(error->errorDescription(), expected->errorDescription());
        if (expected->kind() == TaviBackendError::Kind::transport)
            QVERIFY(!error->detail().isEmpty());
    }

    // A 200's object comes back unchanged, nested values included.
    void aReplyObjectIsReturnedAsSent()
    {
        Fixture f;
        const QJsonObject sent{{u"text"_s, u"Hi"_s}, {u"n"_s, 3}, {u"nested"_s, QJsonObject{{u"a"_s, true}}}};
        f.backend.setReply(Mode::meter, HttpReply::json(200, sent));
        QCOMPARE(runTask(sendMeter(f.client)), sent);
        // The body is compact JSON with its keys in sorted order.
        QCOMPARE(f.backend.lastRequest(Mode::meter).body,
                 QByteArray(R"({"client":"mac","mode":"meter","text":"Two words"})"));
    }

    // The token must never reach another origin, nor, by a redirect, a host that is
    // not this machine.
    void aRedirectIsNeverFollowed_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("sameOrigin");
        // Each row answers with a 3xx status and a Location pointing elsewhere; even the
        // same-origin 307 in the last row is not followed.
        QTest::newRow("a route request moved to another port")
            << Operation::dictationRoute << Mode::token << 302 << false;
        QTest::newRow("an upload redirected temporarily to another port")
            << Operation::transcribe << Mode::transcribeAudio << 307 << false;
        QTest::newRow("a clean-up moved for good to another port")
            << Operation::cleanUp << Mode::cleanup << 308 << false;
        QTest::newRow("a streamed clean-up sent elsewhere")
            << Operation::streamedCleanUp << Mode::streamedCleanup << 303 << false;
        QTest::newRow("a meter report redirected within the backend") << Operation::meter << Mode::meter << 307 << true;
    }
    void aRedirectIsNeverFollowed()
    {
        QFETCH(Operation, operation);
        QFETCH(Mode, mode);
        QFETCH(int, status);
        QFETCH(bool, sameOrigin);
        Fixture f;
        // Another local server that answers anything with a token, so a followed redirect would
        // succeed instead of failing.
        LoopbackHttpServer elsewhere;
        elsewhere.setFallback([](const HttpRequest &) {
            return HttpReply::json(200, QJsonObject{{u"token"_s, u"t"_s}});
        });
        // Same origin points at a path on the backend itself; otherwise at the other server's
        // port.
        const QUrl target = sameOrigin ? f.backend.url().resolved(QUrl(u"/moved"_s)) : elsewhere.url(u"/steal"_s);
        f.backend.setReply(mode, HttpReply::empty(status).withHeader("Location", target.toEncoded()));

        const std::optional<TaviBackendError> error = failureOf(run(operation, f.client));
        QVERIFY(error);
        // The redirect is reported as an HTTP failure with its own status.
        QCOMPARE(error->kind(), TaviBackendError::Kind::http);
        QCOMPARE(error->status(), status);
        QCOMPARE(elsewhere.requestCount(), 0);
        // The backend saw only the first request; the redirect target was never fetched.
        QCOMPARE(f.backend.requests().size(), 1);
    }

    void aTokenThatCouldEndItsHeaderIsNeverSent_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<QString>("token");
        // Each token holds a character that could end the Authorization header line and start
        // another.
        QTest::newRow("a line feed in a route request") << Operation::dictationRoute << u"abc\nX-Forged: 1"_s;
        QTest::newRow("a carriage return and line feed in an upload")
            << Operation::transcribe << u"abc\r\nX-Forged: 1"_s;
        QTest::newRow("a lone carriage return in a meter report") << Operation::meter << u"abc\rdef"_s;
        QTest::newRow("a NUL in a streamed clean-up") << Operation::streamedCleanUp << u"abc\u0000def"_s;
    }
    void aTokenThatCouldEndItsHeaderIsNeverSent()
    {
        QFETCH(Operation, operation);
        QFETCH(QString, token);
        Fixture f;
        const std::optional<TaviBackendError> error = failureOf(run(operation, f.client, token));
        QVERIFY(error);
        // Refused as needing sign-in without any request being made.
        QCOMPARE(error->kind(), TaviBackendError::Kind::authRequired);
        QCOMPARE(f.backend.requests().size(), 0);
    }

    void aReplyLargerThanTheCapIsGivenUp_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<Mode>("mode");
        // 4096 letters in a JSON string, well over the 1500-byte cap set below.
        const QByteArray big = "{\"text\":\"" + QByteArray(4096, 'a') + "\"}";
        // The length is known up front.
        QTest::newRow("a whole body with its length")
            << Operation::cleanUp << HttpReply::bytes(200, big, "application/json") << Mode::cleanup;
        // Chunked, 2000 bytes then the rest, so the cap can only be met while reading.
        QTest::newRow("a body of unknown length")
            << Operation::meter
            << HttpReply::chunked(200, {{0ms, big.left(2000)}, {0ms, big.mid(2000)}}, "application/json")
            << Mode::meter;
        // 3000 bytes of streamed text in three chunks passes 1500 part-way through.
        QTest::newRow("a stream that keeps growing")
            << Operation::streamedCleanUp
            << HttpReply::chunked(
                   200, {{0ms, QByteArray(1000, 'a')}, {10ms, QByteArray(1000, 'b')}, {10ms, QByteArray(1000, 'c')}},
                   "text/plain; charset=utf-8")
            << Mode::streamedCleanup;
        // A failure's body is capped too, and fails as too large rather than as HTTP 500.
        QTest::newRow("a failure's body")
            << Operation::meter << HttpReply::bytes(500, big, "application/json") << Mode::meter;
    }
    void aReplyLargerThanTheCapIsGivenUp()
    {
        QFETCH(Operation, operation);
        QFETCH(HttpReply, reply);
        QFETCH(Mode, mode);
        TaviBackendClient::Options options = patientOptions();
        // Cap on the bytes read from any reply.
        options.maxReplyBytes = 1500;
        Fixture f(options);
        f.backend.setReply(mode, reply);
        const std::optional<TaviBackendError> error = failureOf(run(operation, f.client));
        QVERIFY(error);
        // Every over-cap reply fails as decode.
        QCOMPARE(error->kind(), TaviBackendError::Kind::decode);
    }

    void aReplyWithinTheCapIsRead()
    {
        TaviBackendClient::Options options = patientOptions();
        options.maxReplyBytes = 1500;
        Fixture f(options);
        // About 1400 letters plus the JSON around them stays under 1500 bytes.
        const QJsonObject sent{{u"text"_s, QString(1400, u'a')}};
        f.backend.setReply(Mode::meter, HttpReply::json(200, sent));
        QCOMPARE(runTask(sendMeter(f.client)), sent);
    }

    void aClosedPortIsUnreachable()
    {
        QUrl closed;
        {
            LoopbackHttpServer gone;
            // The server is destroyed at the end of this block, so the URL names a port no longer
            // listening.
            closed = gone.url();
        }
        QNetworkAccessManager network;
        // A client built by hand, with no backend behind its URL.
        TaviBackendClient client(config::UrlSetting{closed, {}}, &network, patientOptions());
        const std::optional<TaviBackendError> error = failureOf(sendMeter(client));
        QVERIFY(error);
        QCOMPARE(error->kind(), TaviBackendError::Kind::transport);
        // The transport failure carries a non-empty detail.
        QVERIFY(!error->detail().isEmpty());
    }

    void anUnusableBaseUrlSendsNothingAndSaysWhy()
    {
        LoopbackBackend backend;
        QNetworkAccessManager network;
        // The reason a URL setting gives when it has no usable URL.
        const QString why = u"Backend URL must use https or wss unless it points at this machine."_s;
        // ignoreMessage must come before the warning; the client logs it while being built.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(u"backend_unconfigured error=\""_s + why + u'"'));
        // An empty URL with a reason: the client is made, but cannot send.
        TaviBackendClient client(config::UrlSetting{QUrl(), why}, &network, patientOptions());

        // Each refused request logs its own warning with the same reason.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(u"backend_request_not_sent error=\""_s + why + u'"'));
        const std::optional<TaviBackendError> error = failureOf(sendMeter(client));
        QVERIFY(error);
        QCOMPARE(error->kind(), TaviBackendError::Kind::transport);
        // The detail is the setting's reason, while the user sees the plain offline text.
        QCOMPARE(error->detail(), why);
        QCOMPARE(error->errorDescription(), u"You're offline or the server is unreachable."_s);

        QTest::ignoreMessage(QtWarningMsg, qPrintable(u"backend_request_not_sent error=\""_s + why + u'"'));
        // A warm-up is refused the same way and logs the same warning.
        client.warmCleanupProvider(kIdToken, u"cerebras"_s);
        // Gives a warm-up, which runs in the background, time to act before the count.
        QTest::qWait(50);
        QCOMPARE(backend.requests().size(), 0);
    }

    void theConfiguredBackendIsUsed()
    {
        LoopbackBackend backend;
        // The environment variable that holds the backend URL setting.
        const QByteArray variable = config::envName(config::Setting::BackendUrl).toUtf8();
        qputenv(variable.constData(), backend.url().toString().toUtf8());
        // A default-built client reads the URL from the environment, here the loopback backend.
        TaviBackendClient client;
        runTask(sendMeter(client));
        QCOMPARE(backend.requestCount(Mode::meter), 1);

        // Plain HTTP anywhere but this machine would carry the token in the clear.
        qputenv(variable.constData(), "http://backend.example.com");
        // A plain-HTTP URL on another host is refused when the client is built.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^backend_unconfigured error=.+"_s));
        TaviBackendClient refused;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^backend_request_not_sent error=.+"_s));
        const std::optional<TaviBackendError> error = failureOf(sendMeter(refused));
        // Unset before the checks, since a failing QVERIFY returns at once and would leave the
        // variable set for later tests.
        qunsetenv(variable.constData());
        QVERIFY(error);
        QCOMPARE(error->kind(), TaviBackendError::Kind::transport);
        // Still the first client's one request; the refused client sent nothing.
        QCOMPARE(backend.requests().size(), 1);
    }

    void dictationRouteRequest_data()
    {
        QTest::addColumn<UserStats>("stats");
        QTest::addColumn<QString>("provider");
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<bool>("over");
        // The provider asked for follows the over-budget state: elevenlabs when in budget, openai
        // when over.
        QTest::newRow("this month under budget asks for elevenlabs")
            << statsOf(u"2026-06"_s, 1200, false) << u"elevenlabs"_s << qint64(1200) << false;
        QTest::newRow("this month marked over budget asks for openai")
            << statsOf(u"2026-06"_s, 1200, true) << u"openai"_s << qint64(1200) << true;
        // 43200 seconds in kNow's month counts as over budget even though the flag is false.
        QTest::newRow("this month's seconds at the budget ask for openai")
            << statsOf(u"2026-06"_s, 43200, false) << u"openai"_s << qint64(43200) << true;
        // May is not kNow's month, so its 50000 seconds and its flag reset: 0 seconds, in budget.
        QTest::newRow("last month's 50000 seconds count for nothing")
            << statsOf(u"2026-05"_s, 50000, true) << u"elevenlabs"_s << qint64(0) << false;
    }
    void dictationRouteRequest()
    {
        QFETCH(UserStats, stats);
        QFETCH(QString, provider);
        QFETCH(qint64, seconds);
        QFETCH(bool, over);
        Fixture f;
        runTask(f.client.fetchDictationRoute(kIdToken, stats));
        // Whole-object comparison: a route request sends exactly these six keys.
        const QJsonObject expected{{u"mode"_s, u"token"_s},
                                   {u"provider"_s, provider},
                                   {u"localDay"_s, u"2026-06-15"_s},
                                   {u"client"_s, u"mac"_s},
                                   {u"monthlySecondsAtStart"_s, seconds},
                                   {u"overCostBudget"_s, over}};
        QCOMPARE(f.backend.lastRequest(Mode::token).json().object(), expected);
    }

    void dictationRouteFromReply_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<bool>("overLocally");
        QTest::addColumn<DictationRoute>("route");
        // The routing source used when the reply gives none.
        const QString last = u"client-cache"_s;
        // Missing fields take defaults from the stats: 600 seconds, and the speech and clean-up
        // pair for in-budget or over-budget.
        QTest::newRow("only a token, under budget")
            << QJsonObject{{u"token"_s, u"t1"_s}} << false << DictationRoute{u"elevenlabs"_s, u"scribe_v2_realtime"_s,
                                                                             u"cerebras"_s,   u"gpt-oss-120b"_s,
                                                                             u"t1"_s,         600,
                                                                             false,           last};
        QTest::newRow("only a token, over budget")
            << QJsonObject{{u"token"_s, u"t1"_s}} << true
            << DictationRoute{
                   u"openai"_s, u"gpt-4o-mini-transcribe"_s, u"openai"_s, u"gpt-4o-mini"_s, u"t1"_s, 600, true, last};
        // A boolean flag in the reply wins over the local one; here it turns over budget on.
        QTest::newRow("the backend's over-budget flag moves clean-up and speech to openai")
            << QJsonObject{{u"token"_s, u"t1"_s}, {u"overCostBudget"_s, true}} << false
            << DictationRoute{
                   u"openai"_s, u"gpt-4o-mini-transcribe"_s, u"openai"_s, u"gpt-4o-mini"_s, u"t1"_s, 600, true, last};
        // The named provider is kept even when over budget, and its own realtime model fills in;
        // clean-up still moves to openai.
        QTest::newRow("elevenlabs without a model gets its realtime model")
            << QJsonObject{{u"token"_s, u"t1"_s}, {u"provider"_s, u"elevenlabs"_s}} << true
            << DictationRoute{
                   u"elevenlabs"_s, u"scribe_v2_realtime"_s, u"openai"_s, u"gpt-4o-mini"_s, u"t1"_s, 600, true, last};
        QTest::newRow("another provider without a model gets the openai model")
            << QJsonObject{{u"token"_s, u"t1"_s}, {u"provider"_s, u"deepgram"_s}} << false
            << DictationRoute{
                   u"deepgram"_s, u"gpt-4o-mini-transcribe"_s, u"cerebras"_s, u"gpt-oss-120b"_s, u"t1"_s, 600, false,
                   last};
        // Speech fields and the source come from the reply as they are. The reply's false flag
        // wins over the local true, so clean-up is the in-budget cerebras pair whatever
        // cleanupProvider says.
        QTest::newRow("a full reply is taken unchanged, clean-up aside")
            << QJsonObject{{u"token"_s, u"t1"_s},
                           {u"provider"_s, u"openai"_s},
                           {u"model"_s, u"whisper-x"_s},
                           {u"monthlySeconds"_s, 7200},
                           {u"overCostBudget"_s, false},
                           {u"routingSource"_s, u"edge\nrouter"_s},
                           {u"cleanupProvider"_s, u"zzz"_s},
                           {u"cleanupModel"_s, u"zzz"_s}}
            << true << DictationRoute{u"openai"_s, u"whisper-x"_s, u"cerebras"_s, u"gpt-oss-120b"_s,
                                      u"t1"_s,     7200,           false,         u"edge\nrouter"_s};
        // A provider that is a number, a null model, seconds as a string, a flag of 1 and an array
        // source all fall back to the defaults.
        QTest::newRow("fields of the wrong type take their defaults")
            << QJsonObject{{u"token"_s, u"t1"_s},          {u"provider"_s, 5},
                           {u"model"_s, QJsonValue::Null}, {u"monthlySeconds"_s, u"7200"_s},
                           {u"overCostBudget"_s, 1},       {u"routingSource"_s, QJsonArray{}}}
            << false << DictationRoute{u"elevenlabs"_s, u"scribe_v2_realtime"_s,
                                       u"cerebras"_s,   u"gpt-oss-120b"_s,
                                       u"t1"_s,         600,
                                       false,           last};
        // Seconds must be a whole number; 12.5 is dropped for the stats' 600.
        QTest::newRow("fractional seconds are not seconds")
            << QJsonObject{{u"token"_s, u"t1"_s}, {u"monthlySeconds"_s, 12.5}} << false
            << DictationRoute{u"elevenlabs"_s, u"scribe_v2_realtime"_s,
                              u"cerebras"_s,   u"gpt-oss-120b"_s,
                              u"t1"_s,         600,
                              false,           last};
    }
    void dictationRouteFromReply()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(bool, overLocally);
        QFETCH(DictationRoute, route);
        Fixture f;
        f.backend.setRouteReply(reply);
        QCOMPARE(runTask(f.client.fetchDictationRoute(kIdToken, statsOf(u"2026-06"_s, 600, overLocally))), route);
    }

    void routeWithoutUsableToken_data()
    {
        QTest::addColumn<bool>("instruction");
        QTest::addColumn<QJsonObject>("reply");
        // The same bad replies for both kinds of route.
        for (const bool instruction : {false, true}) {
            const char *road = instruction ? "instruction" : "dictation";
            QTest::addRow("a %s reply with an empty token", road)
                << instruction << QJsonObject{{u"token"_s, u""_s}, {u"provider"_s, u"openai"_s}};
            QTest::addRow("a %s reply whose token is a number", road) << instruction << QJsonObject{{u"token"_s, 42}};
            QTest::addRow("an empty %s reply", road) << instruction << QJsonObject{};
        }
    }
    void routeWithoutUsableToken()
    {
        QFETCH(bool, instruction);
        QFETCH(QJsonObject, reply);
        Fixture f;
        f.backend.setRouteReply(reply);
        const UserStats stats = statsOf(u"2026-06"_s, 0, false);
        const std::optional<TaviBackendError> error = instruction
                                                          ? failureOf(f.client.fetchInstructionRoute(kIdToken, stats))
                                                          : failureOf(f.client.fetchDictationRoute(kIdToken, stats));
        QVERIFY(error);
        // A route without a non-empty string token fails as decode.
        QCOMPARE(error->kind(), TaviBackendError::Kind::decode);
    }

    void instructionRoute_data()
    {
        QTest::addColumn<UserStats>("stats");
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<DictationRoute>("route");
        // Instruction defaults: openai speech, openai's nano model for clean-up, source
        // "instruction-command"; the stats give 900 seconds and over budget.
        QTest::newRow("only a token gives the instruction defaults")
            << statsOf(u"2026-06"_s, 900, true) << QJsonObject{{u"token"_s, u"t9"_s}}
            << DictationRoute{u"openai"_s, u"gpt-4o-mini-transcribe"_s, u"openai"_s, u"gpt-5-nano"_s, u"t9"_s, 900,
                              true,        u"instruction-command"_s};
        // Stats from May count as 0 seconds and in budget; elevenlabs gets the openai speech model
        // here, unlike on the dictation route.
        QTest::newRow("elevenlabs without a model still gets the openai model")
            << statsOf(u"2026-05"_s, 900, false)
            << QJsonObject{{u"token"_s, u"t9"_s}, {u"provider"_s, u"elevenlabs"_s}, {u"routingSource"_s, u"r"_s}}
            << DictationRoute{
                   u"elevenlabs"_s, u"gpt-4o-mini-transcribe"_s, u"openai"_s, u"gpt-5-nano"_s, u"t9"_s, 0, false,
                   u"r"_s};
        // Even when the reply names cerebras, the clean-up stays openai's nano model, while model,
        // seconds and flag come from the reply.
        QTest::newRow("clean-up is always openai's nano model")
            << statsOf(u"2026-06"_s, 0, false)
            << QJsonObject{{u"token"_s, u"t9"_s},
                           {u"cleanupProvider"_s, u"cerebras"_s},
                           {u"model"_s, u"m"_s},
                           {u"monthlySeconds"_s, 5},
                           {u"overCostBudget"_s, true}}
            << DictationRoute{u"openai"_s, u"m"_s, u"openai"_s, u"gpt-5-nano"_s,
                              u"t9"_s,     5,      true,        u"instruction-command"_s};
    }
    void instructionRoute()
    {
        QFETCH(UserStats, stats);
        QFETCH(QJsonObject, reply);
        QFETCH(DictationRoute, route);
        Fixture f;
        f.backend.setRouteReply(reply);
        QCOMPARE(runTask(f.client.fetchInstructionRoute(kIdToken, stats)), route);
        // An instruction route always asks for openai, as "mac-instructions", with the month
        // figures the stats give at kNow.
        const QJsonObject expected{{u"mode"_s, u"token"_s},
                                   {u"provider"_s, u"openai"_s},
                                   {u"localDay"_s, u"2026-06-15"_s},
                                   {u"client"_s, u"mac-instructions"_s},
                                   {u"monthlySecondsAtStart"_s, stats.monthSecondsSoFar(kNow)},
                                   {u"overCostBudget"_s, stats.isOverCostBudget(kNow)}};
        QCOMPARE(f.backend.lastRequest(Mode::token).json().object(), expected);
    }

    void transcribeAudioRequest()
    {
        Fixture f;
        // A RIFF header followed by 64 filler bytes; the _ba literal keeps its embedded NUL bytes,
        // which a plain C string would cut short.
        const QByteArray wav = "RIFF\x24\0\0\0WAVEfmt "_ba + QByteArray(64, '\x01');
        f.backend.setTranscript(u"  hello there \n"_s);
        // The transcript comes back trimmed, and 150 terms are offered.
        QCOMPARE(runTask(f.client.transcribeAudio(wav, kIdToken, termsNumbered(150))), u"hello there"_s);
        const HttpRequest request = f.backend.lastRequest(Mode::transcribeAudio);
        // An upload names its mode in the query string, since its body is the audio.
        QCOMPARE(request.target, QByteArray("/?mode=transcribeAudio"));
        QCOMPARE(request.body, wav);
        // Only the first 100 terms are sent, joined by commas.
        QCOMPARE(request.header("X-Tavi-Dictionary"), termsNumbered(100).join(u',').toUtf8());
    }

    // Terms travel in one header line: nothing in a term can end it or add another.
    void dictionaryHeader_data()
    {
        QTest::addColumn<QStringList>("terms");
        QTest::addColumn<QByteArray>("header");
        QTest::newRow("terms are joined by commas alone")
            << QStringList{u"Tavi"_s, u"Voviz app"_s, u"K8s"_s} << QByteArray("Tavi,Voviz app,K8s");
        // CR and LF each become a blank, hence the two blanks before "X-Injected".
        QTest::newRow("a line break in a term cannot start a header of its own")
            << QStringList{u"Tavi\r\nX-Injected: 1"_s, u"ok"_s} << QByteArray("Tavi  X-Injected: 1,ok");
        // Tab, NUL and DEL become blanks as well.
        QTest::newRow("other control characters become blanks too")
            << QStringList{u"a\tb"_s, u"c"_s + QChar(0) + u"d"_s + QChar(0x7f) + u"e"_s} << QByteArray("a b,c d e");
        QTest::newRow("letters beyond ASCII go as UTF-8") << QStringList{u"Zoë"_s, u"東京"_s} << u"Zoë,東京"_s.toUtf8();
    }
    void dictionaryHeader()
    {
        QFETCH(QStringList, terms);
        QFETCH(QByteArray, header);
        Fixture f;
        runTask(f.client.transcribeAudio("RIFF", kIdToken, terms));
        const HttpRequest request = f.backend.lastRequest(Mode::transcribeAudio);
        // Exactly one header value, so no term added a second line.
        QCOMPARE(request.headerValues("X-Tavi-Dictionary"), QList<QByteArray>{header});
        QVERIFY(!request.hasHeader("X-Injected"));
    }

    void transcribeAudioRefusals()
    {
        Fixture f;
        // Empty audio is refused before any request.
        std::optional<TaviBackendError> error = failureOf(f.client.transcribeAudio({}, kIdToken, {}));
        QVERIFY(error);
        QCOMPARE(error->kind(), TaviBackendError::Kind::emptyAudio);
        QCOMPARE(f.backend.requests().size(), 0);

        f.backend.setTranscript(u" \n\t"_s);
        // A blank transcript is an empty result, and an empty term list sends no dictionary
        // header.
        error = failureOf(f.client.transcribeAudio("RIFF", kIdToken, {}));
        QVERIFY(error);
        QCOMPARE(error->kind(), TaviBackendError::Kind::emptyResult);
        QVERIFY(!f.backend.lastRequest(Mode::transcribeAudio).hasHeader("X-Tavi-Dictionary"));

        // A transcript that is not a string is also an empty result.
        f.backend.setReply(Mode::transcribeAudio, HttpReply::json(200, QJsonObject{{u"transcript"_s, 12}}));
        error = failureOf(f.client.transcribeAudio("RIFF", kIdToken, {}));
        QVERIFY(error);
        QCOMPARE(error->kind(), TaviBackendError::Kind::emptyResult);
    }

    void cleanUpBody_data()
    {
        QTest::addColumn<std::optional<DictationRoute>>("route");
        QTest::addColumn<QStringList>("dictionary");
        QTest::addColumn<QJsonObject>("routeKeys");
        // With no route, the body says cerebras, in budget and zero seconds; the body's dictionary
        // keeps only the first 100 of 150 terms.
        QTest::newRow("without a route: cerebras, in budget, no seconds; 100 of 150 terms")
            << std::optional<DictationRoute>() << termsNumbered(150)
            << QJsonObject{{u"provider"_s, u"cerebras"_s},
                           {u"overCostBudget"_s, false},
                           {u"monthlySecondsAtStart"_s, 0},
                           {u"dictionary"_s, QJsonArray::fromStringList(termsNumbered(100))}};
        // With no terms, the dictionary key is left out altogether.
        QTest::newRow("with an openai route over budget and no terms")
            << std::optional<DictationRoute>(routeOf(u"openai"_s, 44000, true)) << QStringList()
            << QJsonObject{
                   {u"provider"_s, u"openai"_s}, {u"overCostBudget"_s, true}, {u"monthlySecondsAtStart"_s, 44000}};
    }
    void cleanUpBody()
    {
        QFETCH(std::optional<DictationRoute>, route);
        QFETCH(QStringList, dictionary);
        QFETCH(QJsonObject, routeKeys);
        Fixture f;
        const QJsonObject style{{u"tone"_s, u"casual"_s}, {u"emoji"_s, false}};
        f.backend.setCleanedText(u"Hello there."_s);
        // The transcript is sent trimmed, and the reply's text is returned.
        QCOMPARE(runTask(f.client.cleanUp(u"  um hello there \n"_s, style, 3.25, kIdToken, dictionary, route,
                                          u"elevenlabs"_s, u"scribe_v2_realtime"_s)),
                 u"Hello there."_s);

        QJsonObject expected{
            {u"mode"_s, u"cleanup"_s}, {u"text"_s, u"um hello there"_s},    {u"locale"_s, u"de_CH"_s},
            {u"audioSeconds"_s, 3.25}, {u"localDay"_s, u"2026-06-15"_s},    {u"style"_s, style},
            {u"client"_s, u"mac"_s},   {u"sttProvider"_s, u"elevenlabs"_s}, {u"sttModel"_s, u"scribe_v2_realtime"_s}};
        // Adds each row's route keys to the keys every clean-up body has.
        for (auto it = routeKeys.begin(); it != routeKeys.end(); ++it)
            expected.insert(it.key(), it.value());
        QCOMPARE(f.backend.lastRequest(Mode::cleanup).json().object(), expected);
    }

    void cleanUpResults_data()
    {
        QTest::addColumn<QString>("transcript");
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<QString>("result"); // empty: emptyResult
        QTest::addColumn<int>("requests");
        const auto text = [](const QJsonValue &value) { return HttpReply::json(200, QJsonObject{{u"text"_s, value}}); };
        QTest::newRow("the reply's text is trimmed") << u"hi"_s << text(u"  Hi there. \n"_s) << u"Hi there."_s << 1;
        // A blank transcript fails before any request, so the backend sees none.
        QTest::newRow("a blank transcript sends nothing") << u" \n "_s << text(u"x"_s) << QString() << 0;
        QTest::newRow("a blank reply is an empty result") << u"hi"_s << text(u" \n"_s) << QString() << 1;
        QTest::newRow("a reply without text is an empty result")
            << u"hi"_s << HttpReply::json(200, QJsonObject{{u"ok"_s, true}}) << QString() << 1;
        QTest::newRow("a text that is no string is an empty result") << u"hi"_s << text(5) << QString() << 1;
    }
    void cleanUpResults()
    {
        QFETCH(QString, transcript);
        QFETCH(HttpReply, reply);
        QFETCH(QString, result);
        QFETCH(int, requests);
        Fixture f;
        f.backend.setReply(Mode::cleanup, reply);
        // Stays empty when the call throws, matching an empty result column.
        QString got;
        std::optional<TaviBackendError> error;
        try {
            got = runTask(f.client.cleanUp(transcript, {}, 1.0, kIdToken, {}, std::nullopt, u"a"_s, u"b"_s));
        } catch (const TaviBackendError &e) {
            error = e;
        }
        QCOMPARE(got, result);
        if (result.isEmpty()) {
            QVERIFY(error);
            QCOMPARE(error->kind(), TaviBackendError::Kind::emptyResult);
        }
        QCOMPARE(f.backend.requests().size(), requests);
    }

    // The fast provider is given up on sooner than the others.
    void cleanUpTimeoutFollowsTheProvider_data()
    {
        QTest::addColumn<std::optional<DictationRoute>>("route");
        QTest::addColumn<bool>("shortTimeout");
        // The provider is taken from the route; only cerebras gets the short time-out.
        QTest::newRow("a cerebras route gets the short time-out")
            << std::optional<DictationRoute>(routeOf(u"cerebras"_s, 0, false)) << true;
        QTest::newRow("an openai route gets the long one")
            << std::optional<DictationRoute>(routeOf(u"openai"_s, 0, true)) << false;
        // With no route the body still says cerebras, yet the long time-out applies.
        QTest::newRow("no route gets the long one, though it names cerebras")
            << std::optional<DictationRoute>() << false;
    }
    void cleanUpTimeoutFollowsTheProvider()
    {
        QFETCH(std::optional<DictationRoute>, route);
        QFETCH(bool, shortTimeout);
        TaviBackendClient::Options options = patientOptions();
        // 200 ms is the time-out a short-time-out request must end by.
        options.cerebrasCleanupTimeout = 200ms;
        // Never runs out while the test looks, however slow the machine: a request
        // that ends did so by the short time-out.
        options.cleanupTimeout = 1h;
        Fixture f(options);
        // The backend never answers, so only a time-out can end the request.
        f.backend.setBehaviour(Mode::cleanup, Behaviour::stall);
        const auto outcome = std::make_shared<Outcome>();
        // Runs in the background so the test can watch whether and when it ends.
        noteOutcome(f.client.cleanUp(u"hi"_s, {}, 1.0, kIdToken, {}, route, u"a"_s, u"b"_s), outcome);
        // A request still stalled at the end is ended while the client is there to hear it.
        const auto endStalled = qScopeGuard([&] {
            for (QNetworkReply *reply : f.network.findChildren<QNetworkReply *>())
                reply->abort();
            waitUntil([&] { return outcome->ended; });
        });
        // Times are measured from the request's arrival, not from the call.
        QVERIFY(f.backend.server().waitForRequests(1));
        if (shortTimeout) {
            // 30 s only bounds a slow machine; a stall there needs the 200 ms time-out to end.
            QVERIFY(waitUntil([&] { return outcome->ended; }, 30s));
            QVERIFY(outcome->failure);
            QCOMPARE(*outcome->failure, TaviBackendError::Kind::transport);
        } else {
            // The short time-out's timer started before this one and falls due well
            // before it, so once this one has fired the short one would have too.
            bool threeShortTimeoutsLater = false;
            QObject context;
            // 600 ms, three short time-outs; context cancels the timer if the test leaves early.
            QTimer::singleShot(3 * options.cerebrasCleanupTimeout, &context, [&] { threeShortTimeoutsLater = true; });
            QVERIFY(waitUntil([&] { return threeShortTimeoutsLater; }, 30s));
            QVERIFY2(!outcome->ended, "the request ran out at the short time-out");
        }
    }

    // A recording waits for its route, so a stalled route request ends on the route's
    // own time-out, not the long one the other requests have.
    void aStalledRouteRequestEndsOnTheRouteTimeout_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::newRow("the dictation route") << Operation::dictationRoute;
        QTest::newRow("the instruction route") << Operation::instructionRoute;
    }
    void aStalledRouteRequestEndsOnTheRouteTimeout()
    {
        QFETCH(Operation, operation);
        TaviBackendClient::Options options = patientOptions();
        // So long that a stalled route ends in time only through the route's own time-out.
        options.requestTimeout = 600s;
        options.routeTimeout = 200ms;
        Fixture f(options);
        f.backend.setBehaviour(Mode::token, Behaviour::stall);
        const std::optional<TaviBackendError> error = failureOf(run(operation, f.client));
        QVERIFY(error);
        QCOMPARE(error->kind(), TaviBackendError::Kind::transport);
        // The client closes the stalled connection rather than leaving it open at the backend.
        QVERIFY(waitUntil([&] { return !f.backend.server().connectionOpen(0); }));
    }

    // Two cerebras warm-ups 3 s apart send one request, openai in between is its own,
    // and cerebras goes again 10 s after its first.
    void warmUpsAreSpacedPerProvider()
    {
        // The ManualClock starts at 1000 s and moves only by advance, so the spacing below is
        // exact.
        ManualClock clock(1000s);
        TaviBackendClient::Options options = patientOptions();
        options.monotonicClock = clock.source();
        Fixture f(options);

        // At t=1000 cerebras goes; at 1001 openai goes; at 1003, only 3 s later, cerebras is held
        // back.
        f.client.warmCleanupProvider(kIdToken, u"cerebras"_s);
        clock.advance(1s);
        f.client.warmCleanupProvider(kIdToken, u"openai"_s);
        clock.advance(2s);
        f.client.warmCleanupProvider(kIdToken, u"cerebras"_s);
        // Two requests: the first cerebras and the openai.
        QVERIFY(f.backend.server().waitForRequests(2));
        // At 9.999 s after the first, cerebras is still held back; at exactly 10 s it goes, the
        // third request.
        clock.advance(6999ms);
        f.client.warmCleanupProvider(kIdToken, u"cerebras"_s);
        clock.advance(1ms);
        f.client.warmCleanupProvider(kIdToken, u"cerebras"_s);
        QVERIFY(f.backend.server().waitForRequests(3));
        // Gives any warm-up that should have been held back time to arrive before the count.
        QTest::qWait(100);

        QStringList providers;
        for (const HttpRequest &request : f.backend.requests(Mode::warm)) {
            QCOMPARE(request.bearerToken(), kIdToken.toUtf8());
            QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
            const QJsonObject body = request.json().object();
            // A warm-up body holds exactly mode, client and provider.
            QCOMPARE(body.size(), 3);
            QCOMPARE(body.value("mode"_L1).toString(), u"warm"_s);
            QCOMPARE(body.value("client"_L1).toString(), u"mac"_s);
            providers << body.value("provider"_L1).toString();
        }
        // Sorted, since warm-ups race and may arrive in either order.
        providers.sort();
        QCOMPARE(providers, (QStringList{u"cerebras"_s, u"cerebras"_s, u"openai"_s}));
        QCOMPARE(f.backend.requests().size(), 3);
    }

    void aWarmUpWithoutTokenSendsAndRecordsNothing()
    {
        ManualClock clock(1000s);
        TaviBackendClient::Options options = patientOptions();
        options.monotonicClock = clock.source();
        Fixture f(options);
        // A null token and then an empty one are refused.
        f.client.warmCleanupProvider({}, u"cerebras"_s);
        f.client.warmCleanupProvider(u""_s, u"cerebras"_s);
        // Sent at the same clock time as the refused ones, which shows they did not start the
        // spacing.
        f.client.warmCleanupProvider(kIdToken, u"cerebras"_s);
        QVERIFY(f.backend.server().waitForRequests(1));
        QTest::qWait(100);
        // Only the warm-up with a token reached the backend.
        QCOMPARE(f.backend.requests().size(), 1);
    }

    // Nobody hears of a warm-up's fate, but its reply must not be left behind.
    void aFailedWarmUpLeavesNothingBehind_data()
    {
        QTest::addColumn<Behaviour>("behaviour");
        QTest::newRow("answered") << Behaviour::succeed;
        QTest::newRow("refused for its token") << Behaviour::rejectToken;
        QTest::newRow("failed on the server") << Behaviour::fail;
        QTest::newRow("stalled past its time-out") << Behaviour::stall;
    }
    void aFailedWarmUpLeavesNothingBehind()
    {
        QFETCH(Behaviour, behaviour);
        // The stall row gets 300 ms time-outs so the warm-up ends quickly.
        Fixture f(optionsFor(behaviour));
        f.backend.setBehaviour(Mode::warm, behaviour);
        f.client.warmCleanupProvider(kIdToken, u"cerebras"_s);
        QVERIFY(f.backend.server().waitForRequests(1));
        // Whatever the answer, the connection is closed at the backend.
        QVERIFY(waitUntil([&] { return !f.backend.server().connectionOpen(0); }));
        // The client's QNetworkReply is deleted once the warm-up ends, leaving no child of the
        // network manager behind.
        QVERIFY(waitUntil([&] { return f.network.findChildren<QNetworkReply *>().isEmpty(); }));
    }
};

// No GUI is needed; the Qt event loop runs the network and the coroutines.
QTEST_GUILESS_MAIN(TestTaviBackendClient)
#include "tst_tavi_backend_client.moc"
