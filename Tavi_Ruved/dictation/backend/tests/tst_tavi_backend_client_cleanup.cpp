// The backend client against the loopback backend: the clean-up request and the warm-ups of its providers.
#include "Tavi_Ruved/dictation/backend/tests/BackendClientTestSupport.h"
#include "testing/ManualClock.h"
#include "testing/Wait.h"

#include <QJsonArray>
#include <QNetworkReply>
#include <QTimer>
#include <QTest>

using namespace tavi;
using namespace tavi::testing;

class TestTaviBackendClientCleanup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The locale and local day in the expected request bodies below are fixed values, so they
    // match only under the zone and locale set here before any test runs.
    void initTestCase() { useTheTestZoneAndLocale(); }

    // Each row gives the optional route, the terms passed in, and the keys the body should gain
    // from them; the keys every clean-up body carries are fixed in cleanUpBody itself.
    void cleanUpBody_data()
    {
        QTest::addColumn<std::optional<DictationRoute>>("route");
        QTest::addColumn<QStringList>("dictionary");
        QTest::addColumn<QJsonObject>("routeKeys");
        // With no route the body still names cerebras, not over budget, with zero seconds, and of
        // the 150 terms passed in it carries exactly the list termsNumbered(100) yields, so the
        // dictionary is capped at 100 entries.
        QTest::newRow("without a route: cerebras, in budget, no seconds; 100 of 150 terms")
            << std::optional<DictationRoute>() << termsNumbered(150)
            << QJsonObject{{u"provider"_s, u"cerebras"_s},
                           {u"overCostBudget"_s, false},
                           {u"monthlySecondsAtStart"_s, 0},
                           {u"dictionary"_s, QJsonArray::fromStringList(termsNumbered(100))}};
        // With no terms the body has no dictionary key at all rather than an empty array; the
        // whole-object comparison would fail on the extra key.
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
        // The canned text comes back as the call's result, so the comparison below checks the
        // reply is read from the cleaned text.
        f.backend.setCleanedText(u"Hello there."_s);
        // The transcript's leading blanks and trailing newline are trimmed before sending, while
        // the filler word stays; 3.25 passes through as audioSeconds, and the last two arguments
        // become sttProvider and sttModel.
        QCOMPARE(runTask(f.client.cleanUp(u"  um hello there \n"_s, style, 3.25, kIdToken, dictionary, route,
                                          u"elevenlabs"_s, u"scribe_v2_realtime"_s)),
                 u"Hello there."_s);

        // The keys every clean-up body carries whatever the route; client is always mac for these
        // calls.
        QJsonObject expected{
            {u"mode"_s, u"cleanup"_s}, {u"text"_s, u"um hello there"_s},    {u"locale"_s, u"de_CH"_s},
            {u"audioSeconds"_s, 3.25}, {u"localDay"_s, u"2026-06-15"_s},    {u"style"_s, style},
            {u"client"_s, u"mac"_s},   {u"sttProvider"_s, u"elevenlabs"_s}, {u"sttModel"_s, u"scribe_v2_realtime"_s}};
        // The route's keys are merged into the fixed part; QJsonObject::insert would overwrite a
        // duplicate, but the fixed part holds none of them.
        for (auto it = routeKeys.begin(); it != routeKeys.end(); ++it)
            expected.insert(it.key(), it.value());
        // Whole-object equality: any key the client adds beyond the expected ones fails the row.
        QCOMPARE(f.backend.lastRequest(Mode::cleanup).json().object(), expected);
    }

    void cleanUpResults_data()
    {
        QTest::addColumn<QString>("transcript");
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<QString>("result"); // empty: emptyResult
        // How many requests of any mode reached the backend; zero means the client gave up before
        // sending.
        QTest::addColumn<int>("requests");
        // Wraps any JSON value as the text field of a 200 reply, so the rows differ only in what
        // that field holds.
        const auto text = [](const QJsonValue &value) { return HttpReply::json(200, QJsonObject{{u"text"_s, value}}); };
        QTest::newRow("the reply's text is trimmed") << u"hi"_s << text(u"  Hi there. \n"_s) << u"Hi there."_s << 1;
        // A transcript of only blanks is refused before sending, yet the call still fails with
        // emptyResult rather than returning an empty string.
        QTest::newRow("a blank transcript sends nothing") << u" \n "_s << text(u"x"_s) << QString() << 0;
        QTest::newRow("a blank reply is an empty result") << u"hi"_s << text(u" \n"_s) << QString() << 1;
        QTest::newRow("a reply without text is an empty result")
            << u"hi"_s << HttpReply::json(200, QJsonObject{{u"ok"_s, true}}) << QString() << 1;
        // A number under text is not turned into a string: it counts as no text at all.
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
        // Stays empty when cleanUp fails, which is what an empty result column expects.
        QString got;
        std::optional<TaviBackendError> error;
        // runTask surfaces the task's failure as a thrown TaviBackendError; it is caught so the
        // row can check its kind instead of the test aborting.
        try {
            got = runTask(f.client.cleanUp(transcript, {}, 1.0, kIdToken, {}, std::nullopt, u"a"_s, u"b"_s));
        } catch (const TaviBackendError &e) {
            error = e;
        }
        QCOMPARE(got, result);
        // An empty result column means the call must have failed with emptyResult, not merely
        // returned nothing.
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
        QTest::newRow("a cerebras route gets the short time-out")
            << std::optional<DictationRoute>(routeOf(u"cerebras"_s, 0, false)) << true;
        QTest::newRow("an openai route gets the long one")
            << std::optional<DictationRoute>(routeOf(u"openai"_s, 0, true)) << false;
        // With no route the body names cerebras, as cleanUpBody shows, yet the long time-out
        // applies: only an explicit route's provider picks the short one.
        QTest::newRow("no route gets the long one, though it names cerebras")
            << std::optional<DictationRoute>() << false;
    }
    void cleanUpTimeoutFollowsTheProvider()
    {
        QFETCH(std::optional<DictationRoute>, route);
        QFETCH(bool, shortTimeout);
        TaviBackendClient::Options options = patientOptions();
        // Short enough that the cerebras row ends quickly, and the long row waits only three times
        // this.
        options.cerebrasCleanupTimeout = 200ms;
        // Never runs out while the test looks, however slow the machine: a request
        // that ends did so by the short time-out.
        options.cleanupTimeout = 1h;
        Fixture f(options);
        // The backend never answers, so only a time-out or the abort in the guard below can end
        // the request.
        f.backend.setBehaviour(Mode::cleanup, Behaviour::stall);
        const auto outcome = std::make_shared<Outcome>();
        // noteOutcome records into the shared object when the task ends; the test polls ended and
        // failure instead of blocking on the task, since a blocking wait could not show that the
        // request is still running.
        noteOutcome(f.client.cleanUp(u"hi"_s, {}, 1.0, kIdToken, {}, route, u"a"_s, u"b"_s), outcome);
        // A request still stalled at the end is ended while the client is there to hear it.
        const auto endStalled = qScopeGuard([&] {
            // Aborting each QNetworkReply under the fixture's manager ends the stalled request
            // with a failure the outcome then records.
            for (QNetworkReply *reply : f.network.findChildren<QNetworkReply *>())
                reply->abort();
            waitUntil([&] { return outcome->ended; });
        });
        // Timing is judged only once the request has reached the server; otherwise a row could
        // pass because nothing was ever sent.
        QVERIFY(f.backend.server().waitForRequests(1));
        if (shortTimeout) {
            // Thirty seconds is only a ceiling for slow machines; the request should end about 200
            // ms after it started.
            QVERIFY(waitUntil([&] { return outcome->ended; }, 30s));
            QVERIFY(outcome->failure);
            // A time-out surfaces as a transport failure, the same kind an unreachable server
            // gives.
            QCOMPARE(*outcome->failure, TaviBackendError::Kind::transport);
        } else {
            // The short time-out's timer started before this one and falls due well
            // before it, so once this one has fired the short one would have too.
            bool threeShortTimeoutsLater = false;
            // The timer's lambda is tied to this object, so if the test returns before it fires,
            // the lambda holding a reference to the local flag is dropped with it.
            QObject context;
            // Three short time-outs, 600 ms here, after the request reached the server.
            QTimer::singleShot(3 * options.cerebrasCleanupTimeout, &context, [&] { threeShortTimeoutsLater = true; });
            QVERIFY(waitUntil([&] { return threeShortTimeoutsLater; }, 30s));
            QVERIFY2(!outcome->ended, "the request ran out at the short time-out");
        }
    }

    // Two cerebras warm-ups 3 s apart send one request, openai in between is its own,
    // and cerebras goes again 10 s after its first.
    void warmUpsAreSpacedPerProvider()
    {
        // The client's monotonic clock reads from this clock, starting at 1000 s, so warm-up
        // spacing is decided by advance alone and not by how long the test takes.
        ManualClock clock(1000s);
        TaviBackendClient::Options options = patientOptions();
        options.monotonicClock = clock.source();
        Fixture f(options);

        // At 1000 s the first cerebras warm-up is sent.
        f.client.warmCleanupProvider(kIdToken, u"cerebras"_s);
        clock.advance(1s);
        // At 1001 s openai is sent: its spacing is kept apart from cerebras's.
        f.client.warmCleanupProvider(kIdToken, u"openai"_s);
        clock.advance(2s);
        // At 1003 s cerebras is only 3 s past its first and is dropped.
        f.client.warmCleanupProvider(kIdToken, u"cerebras"_s);
        // Two requests so far: cerebras from 1000 s and openai from 1001 s.
        QVERIFY(f.backend.server().waitForRequests(2));
        // At 1009.999 s cerebras is still 1 ms short of 10 s after its first and is dropped.
        clock.advance(6999ms);
        f.client.warmCleanupProvider(kIdToken, u"cerebras"_s);
        // At exactly 1010 s the warm-up is sent, so a gap equal to the spacing is enough; had the
        // dropped warm-up at 1003 s restarted the spacing, this one would be 7 s after it and
        // dropped too.
        clock.advance(1ms);
        f.client.warmCleanupProvider(kIdToken, u"cerebras"_s);
        QVERIFY(f.backend.server().waitForRequests(3));
        // Gives any further, unexpected request time to arrive before the counts below are
        // checked.
        QTest::qWait(100);

        QStringList providers;
        for (const HttpRequest &request : f.backend.requests(Mode::warm)) {
            // Each warm-up carries the token as given and a JSON body of exactly mode, client and
            // provider.
            QCOMPARE(request.bearerToken(), kIdToken.toUtf8());
            QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
            const QJsonObject body = request.json().object();
            QCOMPARE(body.size(), 3);
            QCOMPARE(body.value("mode"_L1).toString(), u"warm"_s);
            QCOMPARE(body.value("client"_L1).toString(), u"mac"_s);
            providers << body.value("provider"_L1).toString();
        }
        // Sorted because the cerebras and openai warm-ups may reach the server in either order.
        providers.sort();
        QCOMPARE(providers, (QStringList{u"cerebras"_s, u"cerebras"_s, u"openai"_s}));
        // Counts requests of every mode, so warm-ups sent nothing besides these three.
        QCOMPARE(f.backend.requests().size(), 3);
    }

    void aWarmUpWithoutTokenSendsAndRecordsNothing()
    {
        ManualClock clock(1000s);
        TaviBackendClient::Options options = patientOptions();
        options.monotonicClock = clock.source();
        Fixture f(options);
        // A default QString is null while u""_s is empty but not null; both must be refused, and
        // neither may mark cerebras as warmed, or the third call at the same clock time would be
        // spaced out and the wait below would fail.
        f.client.warmCleanupProvider({}, u"cerebras"_s);
        f.client.warmCleanupProvider(u""_s, u"cerebras"_s);
        f.client.warmCleanupProvider(kIdToken, u"cerebras"_s);
        QVERIFY(f.backend.server().waitForRequests(1));
        QTest::qWait(100);
        QCOMPARE(f.backend.requests().size(), 1);
    }

    // Nobody hears of a warm-up's fate, but its reply must not be left behind.
    void aFailedWarmUpLeavesNothingBehind_data()
    {
        QTest::addColumn<Behaviour>("behaviour");
        // The answered row checks that the same release happens on success, not only on failure.
        QTest::newRow("answered") << Behaviour::succeed;
        QTest::newRow("refused for its token") << Behaviour::rejectToken;
        QTest::newRow("failed on the server") << Behaviour::fail;
        QTest::newRow("stalled past its time-out") << Behaviour::stall;
    }
    void aFailedWarmUpLeavesNothingBehind()
    {
        QFETCH(Behaviour, behaviour);
        Fixture f(optionsFor(behaviour));
        f.backend.setBehaviour(Mode::warm, behaviour);
        f.client.warmCleanupProvider(kIdToken, u"cerebras"_s);
        QVERIFY(f.backend.server().waitForRequests(1));
        // The first connection the server saw must be closed, including after a stall, which only
        // a time-out can end.
        QVERIFY(waitUntil([&] { return !f.backend.server().connectionOpen(0); }));
        // No QNetworkReply remains a child of the fixture's manager, so the warm-up's reply was
        // released once it ended even though no caller sees its result.
        QVERIFY(waitUntil([&] { return f.network.findChildren<QNetworkReply *>().isEmpty(); }));
    }
};

// Gives the test a main with a QCoreApplication, whose event loop the network replies and timers
// need.
QTEST_GUILESS_MAIN(TestTaviBackendClientCleanup)
#include "tst_tavi_backend_client_cleanup.moc"
