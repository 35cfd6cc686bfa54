// The backend client against the loopback backend: the dictation and instruction routes.
#include "Tavi_Ruved/dictation/backend/tests/BackendClientTestSupport.h"
#include "testing/Wait.h"

#include <QJsonArray>
#include <QTest>

using namespace tavi;
using namespace tavi::testing;

class TestTaviBackendClientRoute : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The locale and local day in the expected bodies are fixed values that match only under the
    // zone and locale set here.
    void initTestCase() { useTheTestZoneAndLocale(); }

    // Each row gives the user's stats and what the route request should say from them: the
    // provider asked for, the month's seconds and whether the budget is spent.
    void dictationRouteRequest_data()
    {
        QTest::addColumn<UserStats>("stats");
        QTest::addColumn<QString>("provider");
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<bool>("over");
        QTest::newRow("this month under budget asks for elevenlabs")
            << statsOf(u"2026-06"_s, 1200, false) << u"elevenlabs"_s << qint64(1200) << false;
        QTest::newRow("this month marked over budget asks for openai")
            << statsOf(u"2026-06"_s, 1200, true) << u"openai"_s << qint64(1200) << true;
        // 43200 seconds with no over flag still counts as over, so reaching the budget is the same
        // as passing it.
        QTest::newRow("this month's seconds at the budget ask for openai")
            << statsOf(u"2026-06"_s, 43200, false) << u"openai"_s << qint64(43200) << true;
        // Stats from another month give zero seconds and not over, the stored flag included, so
        // the request asks for elevenlabs.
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
        // The route returned is ignored; only the request body is checked.
        runTask(f.client.fetchDictationRoute(kIdToken, stats));
        const QJsonObject expected{{u"mode"_s, u"token"_s},
                                   {u"provider"_s, provider},
                                   {u"localDay"_s, u"2026-06-15"_s},
                                   {u"client"_s, u"mac"_s},
                                   {u"monthlySecondsAtStart"_s, seconds},
                                   {u"overCostBudget"_s, over}};
        QCOMPARE(f.backend.lastRequest(Mode::token).json().object(), expected);
    }

    // Each row gives the backend's reply, the local stats' over flag, and the route expected; the
    // local stats always hold 600 seconds this month.
    void dictationRouteFromReply_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<bool>("overLocally");
        QTest::addColumn<DictationRoute>("route");
        // The routing source used when the reply gives no usable one.
        const QString last = u"client-cache"_s;
        // A reply with only a token takes the month's seconds, 600, from the local stats, and the
        // speech and clean-up defaults for a route under budget.
        QTest::newRow("only a token, under budget")
            << QJsonObject{{u"token"_s, u"t1"_s}} << false << DictationRoute{u"elevenlabs"_s, u"scribe_v2_realtime"_s,
                                                                             u"cerebras"_s,   u"gpt-oss-120b"_s,
                                                                             u"t1"_s,         600,
                                                                             false,           last};
        // The local over flag alone moves speech and clean-up to the openai defaults.
        QTest::newRow("only a token, over budget")
            << QJsonObject{{u"token"_s, u"t1"_s}} << true
            << DictationRoute{
                   u"openai"_s, u"gpt-4o-mini-transcribe"_s, u"openai"_s, u"gpt-4o-mini"_s, u"t1"_s, 600, true, last};
        // The reply's over flag does the same while the local stats are under budget.
        QTest::newRow("the backend's over-budget flag moves clean-up and speech to openai")
            << QJsonObject{{u"token"_s, u"t1"_s}, {u"overCostBudget"_s, true}} << false
            << DictationRoute{
                   u"openai"_s, u"gpt-4o-mini-transcribe"_s, u"openai"_s, u"gpt-4o-mini"_s, u"t1"_s, 600, true, last};
        // An explicit elevenlabs is kept while over budget and gets its realtime model, but
        // clean-up still moves to openai.
        QTest::newRow("elevenlabs without a model gets its realtime model")
            << QJsonObject{{u"token"_s, u"t1"_s}, {u"provider"_s, u"elevenlabs"_s}} << true
            << DictationRoute{
                   u"elevenlabs"_s, u"scribe_v2_realtime"_s, u"openai"_s, u"gpt-4o-mini"_s, u"t1"_s, 600, true, last};
        // An unknown provider is kept as given and gets the openai transcription model; not being
        // over budget keeps clean-up on cerebras.
        QTest::newRow("another provider without a model gets the openai model")
            << QJsonObject{{u"token"_s, u"t1"_s}, {u"provider"_s, u"deepgram"_s}} << false
            << DictationRoute{
                   u"deepgram"_s, u"gpt-4o-mini-transcribe"_s, u"cerebras"_s, u"gpt-oss-120b"_s, u"t1"_s, 600, false,
                   last};
        // The reply's own over flag, false, outweighs the local true and keeps clean-up on
        // cerebras; the reply's clean-up provider and model are ignored, and the routing source is
        // kept verbatim, newline included.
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
        // Each field of the wrong type falls back as if absent: the number provider and null model
        // give the defaults, the string seconds and the integer over flag give the local 600 and
        // false, and the array gives the default routing source.
        QTest::newRow("fields of the wrong type take their defaults")
            << QJsonObject{{u"token"_s, u"t1"_s},          {u"provider"_s, 5},
                           {u"model"_s, QJsonValue::Null}, {u"monthlySeconds"_s, u"7200"_s},
                           {u"overCostBudget"_s, 1},       {u"routingSource"_s, QJsonArray{}}}
            << false << DictationRoute{u"elevenlabs"_s, u"scribe_v2_realtime"_s,
                                       u"cerebras"_s,   u"gpt-oss-120b"_s,
                                       u"t1"_s,         600,
                                       false,           last};
        // 12.5 is not a whole number, so the local 600 seconds are used instead.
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
        // The local stats hold 600 seconds this month, the source of every 600 in the rows above.
        QCOMPARE(runTask(f.client.fetchDictationRoute(kIdToken, statsOf(u"2026-06"_s, 600, overLocally))), route);
    }

    void routeWithoutUsableToken_data()
    {
        QTest::addColumn<bool>("instruction");
        QTest::addColumn<QJsonObject>("reply");
        // Each reply is tried on both roads, giving six rows.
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
        // Whichever road, a reply without a non-empty string token must fail.
        const std::optional<TaviBackendError> error = instruction
                                                          ? failureOf(f.client.fetchInstructionRoute(kIdToken, stats))
                                                          : failureOf(f.client.fetchDictationRoute(kIdToken, stats));
        QVERIFY(error);
        // The reply arrives with a success status, so the failure is decode, not http.
        QCOMPARE(error->kind(), TaviBackendError::Kind::decode);
    }

    void instructionRoute_data()
    {
        QTest::addColumn<UserStats>("stats");
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<DictationRoute>("route");
        // With only a token, the instruction defaults hold even when over budget; the 900 seconds
        // come from the local stats.
        QTest::newRow("only a token gives the instruction defaults")
            << statsOf(u"2026-06"_s, 900, true) << QJsonObject{{u"token"_s, u"t9"_s}}
            << DictationRoute{u"openai"_s, u"gpt-4o-mini-transcribe"_s, u"openai"_s, u"gpt-5-nano"_s, u"t9"_s, 900,
                              true,        u"instruction-command"_s};
        // Stats from another month give zero seconds and not over; unlike a dictation route,
        // elevenlabs without a model gets the openai transcription model.
        QTest::newRow("elevenlabs without a model still gets the openai model")
            << statsOf(u"2026-05"_s, 900, false)
            << QJsonObject{{u"token"_s, u"t9"_s}, {u"provider"_s, u"elevenlabs"_s}, {u"routingSource"_s, u"r"_s}}
            << DictationRoute{
                   u"elevenlabs"_s, u"gpt-4o-mini-transcribe"_s, u"openai"_s, u"gpt-5-nano"_s, u"t9"_s, 0, false,
                   u"r"_s};
        // The reply's clean-up provider is ignored, while its model, seconds and over flag replace
        // the local zero seconds and false.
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
        // The instruction request always asks for openai under the client mac-instructions, and
        // sends seconds and over flag computed from the same stats at kNow through the same
        // UserStats calls.
        const QJsonObject expected{{u"mode"_s, u"token"_s},
                                   {u"provider"_s, u"openai"_s},
                                   {u"localDay"_s, u"2026-06-15"_s},
                                   {u"client"_s, u"mac-instructions"_s},
                                   {u"monthlySecondsAtStart"_s, stats.monthSecondsSoFar(kNow)},
                                   {u"overCostBudget"_s, stats.isOverCostBudget(kNow)}};
        QCOMPARE(f.backend.lastRequest(Mode::token).json().object(), expected);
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
        // The general time-out is far too long to end anything during the test, so a failure
        // within it can only come from the 200 ms route time-out.
        options.requestTimeout = 600s;
        options.routeTimeout = 200ms;
        Fixture f(options);
        f.backend.setBehaviour(Mode::token, Behaviour::stall);
        const std::optional<TaviBackendError> error = failureOf(run(operation, f.client));
        QVERIFY(error);
        QCOMPARE(error->kind(), TaviBackendError::Kind::transport);
        // After the time-out the stalled connection is closed, not left open on the server.
        QVERIFY(waitUntil([&] { return !f.backend.server().connectionOpen(0); }));
    }
};

// Gives the test a main with a QCoreApplication, whose event loop the network replies need.
QTEST_GUILESS_MAIN(TestTaviBackendClientRoute)
#include "tst_tavi_backend_client_route.moc"
