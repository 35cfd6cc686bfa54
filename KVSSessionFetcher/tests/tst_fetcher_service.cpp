/*
 * Tests KVSSessionFetcherService against a local loopback HTTP server and against simulated
 * answers: per-host admission limits with a queue of delayed fetchers, the order in which delayed
 * fetchers start, reuse and discard of a shared session, defaults handed to new fetchers,
 * decorators, callback queues and the session delegate dispatcher. Each test builds its own
 * service, mostly through loopbackService, and its own server. The server holds "/stall" paths
 * unanswered, so those fetchers keep their slots until the test calls respond or stops them.
 * TracingDecorator and SessionCallLog record what the service and the shared session do, so tests
 * can compare that record afterwards. Asynchronous results are awaited through Outcome or
 * waitUntil.
 */
#include "FetcherTestSupport.h"
#include "KVSSessionFetcher/KVSSessionFetcher.h"
#include "KVSSessionFetcher/KVSSessionFetcherService.h"
#include "KVSSessionFetcher/KVSSessionFetcherSessionDelegateDispatcher.h"
#include "testing/LoopbackHttpServer.h"

#include <QFile>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <thread>

using namespace tavi::net;
using tavi::testing::HttpReply;
using tavi::testing::HttpRequest;
using tavi::testing::LoopbackHttpServer;
using tavi::testing::waitUntil;

namespace {

// Adds a header before each start and notes each finish.
class TracingDecorator : public KVSFetcherDecoratorProtocol {
public:
    // Status code of each finished fetcher, in finishing order; after one successful fetch the
    // decorator test expects exactly {200}.
    QList<int> finishedStatuses;
    // Copies the fetcher's current request, adds the value "on" under header X-Traced, and hands
    // the changed request back with no error, so the server sees the header on the wire; the
    // dereference assumes the fetcher already has a request.
    void fetcherWillStart(KVSSessionFetcher &fetcher,
                          std::function<void(std::optional<UrlRequest>, std::optional<tavi::Error>)> done) override
    {
        UrlRequest request = *fetcher.request();
        request.setValue("on", "X-Traced");
        done(request, std::nullopt);
    }
    // Reads the status before calling done, so the recorded value is the one the fetcher holds at
    // its finish.
    void fetcherDidFinish(KVSSessionFetcher &fetcher, const std::optional<QByteArray> &,
                          const std::optional<tavi::Error> &, std::function<void()> done) override
    {
        finishedStatuses.append(fetcher.statusCode());
        done();
    }
};

// Notes, under its name, each piece of body its session hands it, as the
// session hands it over.
class SessionCallLog : public KVSSessionFetcher {
public:
    // The log is not owned: it must outlive the fetcher, which the test that uses this class
    // ensures by keeping the list on its own stack until all fetches end.
    SessionCallLog(const UrlRequest &request, const std::optional<UrlSessionConfiguration> &configuration,
                   QByteArray name, QList<QByteArray> *log)
        : KVSSessionFetcher(request, configuration),
          m_name(std::move(name)),
          m_log(log)
    {
    }
    // Appends before forwarding to the base class, so the log follows the order in which the
    // session makes its calls, independent of when the fetcher's own accumulate block runs.
    void didReceiveData(UrlSession &session, UrlSessionTask &task, const QByteArray &data) override
    {
        m_log->append(m_name + data);
        KVSSessionFetcher::didReceiveData(session, task, data);
    }

private:
    // Prefix such as "A " that tells apart the entries of different fetchers in one shared log.
    QByteArray m_name;
    // Shared, non-owning log written by every SessionCallLog of one test.
    QList<QByteArray> *m_log;
};

// Builds a service that may fetch from localhost, which the loopback server needs, and runs at
// most limit fetchers per host at once; a limit of 0 means no cap, as aLimitOfZeroRunsEverything
// checks.
std::shared_ptr<KVSSessionFetcherService> loopbackService(unsigned limit)
{
    auto service = KVSSessionFetcherService::create();
    service->setAllowLocalhostRequest(true);
    service->setMaxRunningFetchersPerHost(limit);
    return service;
}

// "/stall..." paths are held until answered; every other path is answered at once.
void holdStalls(LoopbackHttpServer &server)
{
    // Non-stall replies carry the request path as their body, so "/now" answers "/now" and a test
    // can tell which request produced a result.
    server.setFallback([](const HttpRequest &request) {
        return request.path.startsWith(u"/stall") ? HttpReply::stall() : HttpReply::bytes(200, request.path.toUtf8());
    });
}

// Paths in the order the server received them; used both to find the arrival index that respond
// needs and to compare start order.
QStringList pathsSeen(const LoopbackHttpServer &server)
{
    QStringList paths;
    for (const auto &request : server.requests()) {
        paths.append(request.path);
    }
    return paths;
}

} // namespace

class TestFetcherService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // With a limit of 2, three stalled fetchers give two running and one delayed; answering
    // /stall0 finishes the first fetcher, which frees a slot, so /stall2 becomes the third request
    // the server sees.
    void fetchersBeyondTheLimitWaitForASlot()
    {
        LoopbackHttpServer server;
        holdStalls(server);
        auto service = loopbackService(2);
        QList<Outcome> outcomes(3);
        QList<std::shared_ptr<KVSSessionFetcher>> fetchers;
        for (int i = 0; i < 3; ++i) {
            fetchers.append(service->fetcherWithURL(server.url(QStringLiteral("/stall%1").arg(i))));
            fetchers[i]->beginFetchWithCompletionHandler(outcomes[i].handler());
        }
        // Waiting for both requests first makes the running count stable before it is checked.
        QVERIFY(server.waitForRequests(2));
        QCOMPARE(service->numberOfRunningFetchers(), 2);
        QCOMPARE(service->numberOfDelayedFetchers(), 1);
        QVERIFY(service->isDelayingFetcher(fetchers[2]));
        // The first two requests may arrive in either order, so the index of /stall0 is looked up
        // rather than assumed to be 0.
        QVERIFY(
            server.respond(int(pathsSeen(server).indexOf(QStringLiteral("/stall0"))), HttpReply::bytes(200, "first")));
        QVERIFY(outcomes[0].wait());
        QVERIFY(server.waitForRequests(3));
        QCOMPARE(server.lastRequest().path, QStringLiteral("/stall2"));
        QCOMPARE(service->numberOfDelayedFetchers(), 0);
        // Stops the two fetchers still held, leaving the service empty.
        service->stopAllFetchers();
        QCOMPARE(service->numberOfFetchers(), 0);
    }

    // File URLs are counted under the host "localhost", so with a limit of 1 a second file fetch
    // is delayed behind the first.
    void fileFetchesCountUnderLocalhostAndAdmissionIsOnce()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("local.txt"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("from disk");
        file.close();
        auto service = loopbackService(1);
        auto first = service->fetcherWithURL(QUrl::fromLocalFile(path));
        // Calls admission directly instead of beginning a fetch; true means the fetcher was put in
        // the running list.
        QVERIFY(service->fetcherShouldBeginFetching(first));
        QVERIFY(service->fetcherShouldBeginFetching(first)); // already running: nothing added
        QCOMPARE(service->runningFetchersByHost().value(QStringLiteral("localhost")).size(), 1);
        auto second = service->fetcherWithURL(QUrl::fromLocalFile(path));
        // False means the second fetcher was queued in the delayed list under "localhost" instead
        // of being admitted.
        QVERIFY(!service->fetcherShouldBeginFetching(second));
        QCOMPARE(service->delayedFetchersByHost().value(QStringLiteral("localhost")).size(), 1);
        // The first fetcher was admitted but never started, so only the promoted second one
        // creates a task and reads the file.
        service->fetcherDidStop(first, false); // promotes and starts the second
        QVERIFY(waitUntil([&] { return second->sessionTask() != nullptr; }));
        // The second fetcher's end removes it from the running list as well, so the count drops to
        // zero.
        QVERIFY(second->waitForCompletionWithTimeout(5));
        QCOMPARE(service->numberOfFetchers(), 0);
    }

    // With a limit of 0, twelve held fetchers all run and none wait; the counts are read right
    // after each begin, without waiting for the server, so admission is settled during the begin
    // call itself.
    void aLimitOfZeroRunsEverything()
    {
        LoopbackHttpServer server;
        holdStalls(server);
        auto service = loopbackService(0);
        QList<std::shared_ptr<KVSSessionFetcher>> fetchers;
        for (int i = 0; i < 12; ++i) {
            fetchers.append(service->fetcherWithURL(server.url(QStringLiteral("/stall%1").arg(i))));
            fetchers.last()->beginFetchWithCompletionHandler([](auto, auto) {});
        }
        QCOMPARE(service->numberOfRunningFetchers(), 12);
        QCOMPARE(service->numberOfDelayedFetchers(), 0);
        service->stopAllFetchers();
    }

    // One blocker holds the only slot while four fetchers queue with priorities 5, 1, 1 and 3.
    // Once the blocker is answered they start one at a time, lowest priority first and ties in
    // begin order: /one-a, /one-b, /three, /five. Each of these paths is answered at once by the
    // fallback, so each finishes and frees the slot for the next.
    void delayedFetchersStartLowestPriorityFirstThenInArrivalOrder()
    {
        LoopbackHttpServer server;
        holdStalls(server);
        auto service = loopbackService(1);
        auto blocker = service->fetcherWithURL(server.url(QStringLiteral("/stall")));
        blocker->beginFetchWithCompletionHandler([](auto, auto) {});
        QVERIFY(server.waitForRequests(1));
        QList<Outcome> outcomes(4);
        const QList<std::pair<QString, qint64>> queued{{QStringLiteral("/five"), 5},
                                                       {QStringLiteral("/one-a"), 1},
                                                       {QStringLiteral("/one-b"), 1},
                                                       {QStringLiteral("/three"), 3}};
        QList<std::shared_ptr<KVSSessionFetcher>> fetchers;
        for (int i = 0; i < queued.size(); ++i) {
            fetchers.append(service->fetcherWithURL(server.url(queued[i].first)));
            fetchers[i]->setServicePriority(queued[i].second);
            fetchers[i]->beginFetchWithCompletionHandler(outcomes[i].handler());
        }
        // All four wait behind the blocker, whatever their priority.
        QCOMPARE(service->numberOfDelayedFetchers(), 4);
        QVERIFY(server.respond(0, HttpReply::bytes(200, "go")));
        // /five is queued first but starts last, so its single completion together with five
        // requests means every queued fetcher has run.
        QVERIFY(waitUntil([&] { return server.requestCount() == 5 && outcomes[0].calls == 1; }));
        QCOMPARE(pathsSeen(server),
                 (QStringList{QStringLiteral("/stall"), QStringLiteral("/one-a"), QStringLiteral("/one-b"),
                              QStringLiteral("/three"), QStringLiteral("/five")}));
    }

    // With a limit of 1, three held fetchers give one running and two delayed; stopping all marks
    // each as stopped by the user and promotes none of the delayed ones, so the server only ever
    // sees the first request and no completion handler runs.
    void stoppingAllStopsTheWaitingFirstAndPromotesNone()
    {
        LoopbackHttpServer server;
        holdStalls(server);
        auto service = loopbackService(1);
        QStringList stopOrder;
        QList<std::shared_ptr<KVSSessionFetcher>> fetchers;
        QList<std::unique_ptr<NotificationLog>> logs;
        int completions = 0;
        for (int i = 0; i < 3; ++i) {
            fetchers.append(service->fetcherWithURL(server.url(QStringLiteral("/stall%1").arg(i))));
            fetchers[i]->beginFetchWithCompletionHandler([&](auto, auto) { ++completions; });
        }
        QVERIFY(server.waitForRequests(1));
        QCOMPARE(service->numberOfDelayedFetchers(), 2);
        service->stopAllFetchers();
        QCOMPARE(service->numberOfFetchers(), 0);
        for (const auto &fetcher : std::as_const(fetchers)) {
            QVERIFY(fetcher->userStoppedFetching());
        }
        // The stopped fetchers must count as complete for this wait to return true.
        QVERIFY(service->waitForCompletionOfAllFetchersWithTimeout(2));
        // Lets any callbacks posted to the event loop run before checking that none of them was a
        // completion.
        QCoreApplication::processEvents();
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(completions, 0);
    }

    // With a limit of 1, stopping the running fetcher promotes the delayed one; stopping that one
    // too must free the slot, so a third fetch to a non-stall path runs straight away and returns
    // its path.
    void aPromotedFetcherStoppedAtOnceFreesItsSlot()
    {
        LoopbackHttpServer server;
        holdStalls(server);
        auto service = loopbackService(1);
        auto first = service->fetcherWithURL(server.url(QStringLiteral("/stall-a")));
        auto second = service->fetcherWithURL(server.url(QStringLiteral("/stall-b")));
        first->beginFetchWithCompletionHandler([](auto, auto) {});
        second->beginFetchWithCompletionHandler([](auto, auto) {});
        QVERIFY(server.waitForRequests(1));
        first->stopFetching(); // promotes and starts the second
        // Checked right after stopFetching returns, so the promotion happens within that call.
        QCOMPARE(service->numberOfRunningFetchers(), 1);
        // The promoted fetcher already has a session task, so it was started, not only moved to
        // the running list.
        QVERIFY(second->sessionTask());
        second->stopFetching();
        QCOMPARE(service->numberOfFetchers(), 0);
        auto third = service->fetcherWithURL(server.url(QStringLiteral("/now")));
        Outcome outcome;
        third->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.data, QByteArray("/now"));
    }

    void fetchersShareOneSessionUnlessReuseIsOff_data()
    {
        QTest::addColumn<bool>("reuse");
        QTest::newRow("reused: one session for both") << true;
        QTest::newRow("not reused: a session each") << false;
    }
    // With a limit of 10 both fetchers run; with reuse on they and the service share one session,
    // with reuse off each fetcher gets its own, which is also not the service's.
    void fetchersShareOneSessionUnlessReuseIsOff()
    {
        QFETCH(bool, reuse);
        LoopbackHttpServer server;
        holdStalls(server);
        auto service = loopbackService(10);
        service->setReuseSession(reuse);
        QCOMPARE(service->reuseSession(), reuse);
        auto a = service->fetcherWithURL(server.url(QStringLiteral("/stall-a")));
        auto b = service->fetcherWithURL(server.url(QStringLiteral("/stall-b")));
        a->beginFetchWithCompletionHandler([](auto, auto) {});
        b->beginFetchWithCompletionHandler([](auto, auto) {});
        // Both requests must reach the server so that each fetcher has made its session.
        QVERIFY(server.waitForRequests(2));
        QVERIFY(a->session() && b->session());
        QCOMPARE(a->session() == b->session(), reuse);
        QCOMPARE(service->session() == a->session(), reuse);
        service->stopAllFetchers();
    }

    // Turning reuse on for a new service must keep the same dispatcher object, as the comparison
    // below checks.
    void settingTheSameReuseChangesNothing()
    {
        auto service = KVSSessionFetcherService::create();
        const auto dispatcher = service->sessionDelegate();
        service->setReuseSession(true);
        QCOMPARE(service->sessionDelegate(), dispatcher);
    }

    // With an unused-session timeout of 0.05 seconds the service drops its shared session once the
    // fetch is over; the next fetch must get a different session and still succeed.
    void anUnusedSharedSessionIsDiscarded()
    {
        LoopbackHttpServer server;
        holdStalls(server);
        auto service = loopbackService(10);
        service->setUnusedSessionTimeout(0.05);
        auto fetcher = service->fetcherWithURL(server.url(QStringLiteral("/x")));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        // Takes the fetcher's session if it still holds one, otherwise the service's, as the
        // session the first fetch used.
        const auto used = fetcher->session() ? fetcher->session() : service->session();
        QVERIFY(waitUntil([&] { return service->session() == nullptr; }));
        auto next = service->fetcherWithURL(server.url(QStringLiteral("/y")));
        Outcome again;
        next->beginFetchWithCompletionHandler(again.handler());
        QVERIFY(again.wait());
        QVERIFY(!again.error);
        QVERIFY(next->session() != used);
    }

    // A timeout of 0 keeps the shared session after the fetch ends, with no tasks mapped and no
    // discard timer created.
    void aTimeoutOfZeroNeverDiscards()
    {
        LoopbackHttpServer server;
        holdStalls(server);
        auto service = loopbackService(10);
        service->setUnusedSessionTimeout(0);
        auto fetcher = service->fetcherWithURL(server.url(QStringLiteral("/x")));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(service->session());
        QCOMPARE(service->sessionDelegate()->mappedTaskCount(), 0);
        QCOMPARE(service->sessionDelegate()->discardTimer(), nullptr);
    }

    // With a limit of 1, a runs and b is delayed; the issued list gives running fetchers before
    // delayed ones, and lookup by request URL finds only b.
    void issuedFetchersAreFoundByURL()
    {
        LoopbackHttpServer server;
        holdStalls(server);
        auto service = loopbackService(1);
        auto a = service->fetcherWithURL(server.url(QStringLiteral("/stall-a")));
        auto b = service->fetcherWithURL(server.url(QStringLiteral("/stall-b")));
        a->beginFetchWithDelegate([](KVSSessionFetcher &, auto, auto) {});
        b->beginFetchWithDelegate([](KVSSessionFetcher &, auto, auto) {});
        QCOMPARE(service->issuedFetchers(), (KVSSessionFetcherService::FetcherList{a, b})); // running, then delayed
        QCOMPARE(service->issuedFetchersWithRequestURL(server.url(QStringLiteral("/stall-b"))),
                 KVSSessionFetcherService::FetcherList{b});
        // A URL that no fetcher was made for gives an empty list.
        QVERIFY(service->issuedFetchersWithRequestURL(QUrl(QStringLiteral("data:text/plain,x"))).isEmpty());
        service->stopAllFetchers();
        // Stopping all leaves no issued fetchers, running or delayed.
        QVERIFY(service->issuedFetchers().isEmpty());
    }

    // Without a configured agent the header ends with a space, "Linux/" and a three-part version
    // number; once setUserAgent is called, later fetchers send exactly the given string.
    void aServiceFetcherSendsTheStandardUserAgent()
    {
        LoopbackHttpServer server;
        holdStalls(server);
        auto service = loopbackService(10);
        auto fetcher = service->fetcherWithURL(server.url(QStringLiteral("/ua")));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        const QString agent = QString::fromLatin1(server.lastRequest().header("User-Agent"));
        QVERIFY2(QRegularExpression(QStringLiteral(R"( Linux/\d+\.\d+\.\d+$)")).match(agent).hasMatch(),
                 qPrintable(agent));

        service->setUserAgent(QStringLiteral("given/1"));
        auto second = service->fetcherWithURL(server.url(QStringLiteral("/ua")));
        Outcome again;
        second->beginFetchWithCompletionHandler(again.handler());
        QVERIFY(again.wait());
        QCOMPARE(server.lastRequest().header("User-Agent"), QByteArray("given/1"));
    }

    // The dispatcher answers calls for a task it never mapped to a fetcher: the redirect is taken
    // as proposed, the response is allowed and the challenge gets default handling.
    void aTaskWithoutFetcherIsStillAnswered()
    {
        auto service = KVSSessionFetcherService::create();
        auto dispatcher = service->sessionDelegate();
        auto session = UrlSession::create(UrlSessionConfiguration::ephemeral(), dispatcher);
        auto task = session->dataTask(UrlRequest(QUrl(QStringLiteral("https://a.test/"))));
        // The outer optional is empty only if the callback never ran; an empty inner one would
        // mean the redirect was refused.
        std::optional<std::optional<UrlRequest>> redirect;
        std::optional<ResponseDisposition> disposition;
        std::optional<ChallengeDisposition> challenge;
        const UrlRequest proposed(QUrl(QStringLiteral("https://a.test/next")));
        dispatcher->willPerformHTTPRedirection(*session, *task, UrlResponse{}, proposed,
                                               [&](std::optional<UrlRequest> r) { redirect = r; });
        dispatcher->didReceiveResponse(*session, *task, UrlResponse{}, [&](ResponseDisposition d) { disposition = d; });
        dispatcher->didReceiveChallenge(*session, *task, AuthenticationChallenge{},
                                        [&](ChallengeDisposition d, std::optional<UrlCredential>) { challenge = d; });
        QCOMPARE(redirect, std::optional(std::optional(proposed)));
        QCOMPARE(disposition, ResponseDisposition::Allow);
        QCOMPARE(challenge, ChallengeDisposition::PerformDefaultHandling);
    }

    // A held fetch makes the wait give up after 0.05 seconds and return false; once answered, the
    // same wait returns true.
    void waitingForAllGivesUpWhileOneIsHeld()
    {
        LoopbackHttpServer server;
        holdStalls(server);
        auto service = loopbackService(10);
        auto fetcher = service->fetcherWithURL(server.url(QStringLiteral("/stall")));
        fetcher->beginFetchWithCompletionHandler([](auto, auto) {});
        QVERIFY(!service->waitForCompletionOfAllFetchersWithTimeout(0.05));
        // respond addresses a received request by its index, so the test first waits for the
        // request to arrive.
        QVERIFY(server.waitForRequests(1));
        QVERIFY(server.respond(0, HttpReply::bytes(200, "done")));
        QVERIFY(service->waitForCompletionOfAllFetchersWithTimeout(5));
    }

    // One decorator both adds a header the server sees and records the status 200 at finish;
    // removing it leaves the list empty.
    void decoratorsSeeEachFetchStartAndFinish()
    {
        LoopbackHttpServer server;
        holdStalls(server);
        auto service = loopbackService(10);
        auto decorator = std::make_shared<TracingDecorator>();
        service->addDecorator(decorator);
        auto fetcher = service->fetcherWithURL(server.url(QStringLiteral("/d")));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QCOMPARE(server.lastRequest().header("X-Traced"), QByteArray("on"));
        QCOMPARE(decorator->finishedStatuses, QList<int>{200});
        service->removeDecorator(decorator);
        QVERIFY(service->decorators().empty());
    }

    // After a fetch has made the shared session, resetSession clears the service's session at
    // once, posts one notification naming the old session, and leaves that session invalidated.
    void aResetSessionIsInvalidatedAndAnnounced()
    {
        LoopbackHttpServer server;
        holdStalls(server);
        auto service = loopbackService(10);
        auto fetcher = service->fetcherWithURL(server.url(QStringLiteral("/x")));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        const auto session = service->session();
        QVERIFY(session);
        int announced = 0;
        // The connection ends when this object is destroyed at the end of the test.
        QObject context;
        QObject::connect(
            &NotificationCenter::defaultCenter(), &NotificationCenter::posted, &context,
            [&](const QString &name, const void *object, const QVariantMap &info) {
                // Only a post with this name, this service as sender and the old session under the
                // session key is counted, so other posts cannot satisfy the check.
                if (name == kKVSSessionFetcherServiceSessionBecameInvalidNotification && object == service.get() &&
                    info.value(kKVSSessionFetcherServiceSessionKey).value<std::shared_ptr<UrlSession>>() == session) {
                    ++announced;
                }
            });
        service->resetSession();
        QVERIFY(!service->session());
        QVERIFY(waitUntil([&] { return announced == 1; }));
        QVERIFY(session->isInvalidated());
    }

    // The test drops its fetcher before the fetch ends; the fetch must still complete and the
    // fetcher must then be freed, after which releasing the test's reference frees the service at
    // once.
    void servicesAndTheirFetchersAreFreed()
    {
        LoopbackHttpServer server;
        holdStalls(server);
        auto service = loopbackService(10);
        std::weak_ptr<KVSSessionFetcherService> weakService = service;
        auto fetcher = service->fetcherWithURL(server.url(QStringLiteral("/x")));
        std::weak_ptr<KVSSessionFetcher> weakFetcher = fetcher;
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        fetcher.reset();
        QVERIFY(outcome.wait());
        QVERIFY(waitUntil([&] { return weakFetcher.expired(); }));
        service.reset();
        QVERIFY(weakService.expired());
    }

    // Twenty pieces of 50 bytes make a 1000-byte body, the first sent at once and the rest 1 ms
    // apart. With a four-thread pool as the concurrent queue, each fetcher gets its own serial
    // queue, not the pool itself, so its progress totals arrive rising to 1000 even though they
    // run on pool threads.
    void aConcurrentCallbackQueueGivesEachFetcherAnOrderedOneOnIt()
    {
        LoopbackHttpServer server;
        QList<tavi::testing::HttpReply::Piece> pieces;
        for (int i = 0; i < 20; ++i) {
            pieces.append({std::chrono::milliseconds(i == 0 ? 0 : 1), QByteArray(50, char('a' + i))});
        }
        server.route("GET", QStringLiteral("/s"), HttpReply::chunked(200, pieces));
        QThreadPool pool;
        pool.setMaxThreadCount(4);
        auto service = loopbackService(10);
        service->setConcurrentCallbackQueue(&pool);
        QVERIFY(service->callbackQueueIsConcurrent());
        // Callbacks run on pool threads, so the mutex guards the lists and data while completions
        // is atomic for the polling main thread.
        struct Seen {
            std::mutex lock;
            QList<qint64> totals;
            QSet<QThread *> threads;
            std::atomic<int> completions = 0;
            KVSSessionFetcher::Data data;
        };
        std::array<Seen, 2> seen;
        std::array<std::shared_ptr<KVSSessionFetcher>, 2> fetchers;
        for (size_t i = 0; i < fetchers.size(); ++i) {
            // Refers into an array that outlives every callback, since the test waits for all
            // fetchers to finish before returning.
            Seen &mine = seen[i];
            fetchers[i] = service->fetcherWithURL(server.url(QStringLiteral("/s")));
            fetchers[i]->setReceivedProgressBlock([&mine](qint64, qint64 total) {
                std::lock_guard guard(mine.lock);
                mine.totals.append(total);
                mine.threads.insert(QThread::currentThread());
            });
            fetchers[i]->beginFetchWithCompletionHandler(
                [&mine](KVSSessionFetcher::Data data, KVSSessionFetcher::OptionalError) {
                    {
                        std::lock_guard guard(mine.lock);
                        mine.data = data;
                    }
                    ++mine.completions;
                });
        }
        // The two fetchers must not share a serial queue, or their callbacks could interleave.
        QVERIFY(fetchers[0]->callbackQueue() != fetchers[1]->callbackQueue());
        QVERIFY(fetchers[0]->callbackQueue() != &pool);
        QCOMPARE(fetchers[0]->callbackQueue()->objectName(),
                 QStringLiteral("vev.irured.KVSSessionFetcher.serialCallbackQueue"));
        QVERIFY(waitUntil([&] { return seen[0].completions == 1 && seen[1].completions == 1; }));
        QVERIFY(service->waitForCompletionOfAllFetchersWithTimeout(5));
        for (Seen &mine : seen) {
            std::lock_guard guard(mine.lock);
            QCOMPARE(mine.data->size(), 1000);
            QCOMPARE(mine.totals.last(), 1000);
            QVERIFY(std::is_sorted(mine.totals.begin(), mine.totals.end())); // in order, though on any thread
            // No callback ran on the test's own thread.
            QVERIFY(!mine.threads.contains(QThread::currentThread()));
        }
    }

    // A plain object as callback queue is not concurrent and is handed to fetchers unchanged;
    // setting null then falls back to the application object.
    void aPlainCallbackQueueIsSharedAsItIs()
    {
        QObject queue;
        auto service = KVSSessionFetcherService::create();
        service->setCallbackQueue(&queue);
        QVERIFY(!service->callbackQueueIsConcurrent());
        auto fetcher = service->fetcherWithURLString(QStringLiteral("https://a.test/x"));
        QCOMPARE(fetcher->callbackQueue(), &queue);
        QCOMPARE(fetcher->request()->url, QUrl(QStringLiteral("https://a.test/x")));
        service->setCallbackQueue(nullptr, true);
        QCOMPARE(service->callbackQueue(), qApp);
        QVERIFY(!service->callbackQueueIsConcurrent());
    }

    // Two chunked routes send eight pieces each, spaced 3 ms and 2 ms apart, so the pieces of both
    // fetchers interleave on one shared session. SessionCallLog records pieces as the session
    // hands them over, the accumulate blocks as they are delivered; equal lists show delivery
    // keeps the session's order across both fetchers.
    void theSessionsCallsReachTheFetchersInTheOrderTheyWereMade()
    {
        LoopbackHttpServer server;
        QList<HttpReply::Piece> a;
        QList<HttpReply::Piece> b;
        for (int i = 0; i < 8; ++i) {
            a.append({std::chrono::milliseconds(i == 0 ? 0 : 3), "a" + QByteArray::number(i) + ";"});
            b.append({std::chrono::milliseconds(i == 0 ? 0 : 2), "b" + QByteArray::number(i) + ";"});
        }
        server.route("GET", QStringLiteral("/a"), HttpReply::chunked(200, a));
        server.route("GET", QStringLiteral("/b"), HttpReply::chunked(200, b));
        auto service = loopbackService(10);
        QList<QByteArray> made;      // as the shared session made its calls
        QList<QByteArray> delivered; // as the fetchers' callbacks ran
        QList<Outcome> outcomes(2);
        QList<std::shared_ptr<KVSSessionFetcher>> fetchers;
        for (const QByteArray &name : {QByteArray("A "), QByteArray("B ")}) {
            const QString path = name == "A " ? QStringLiteral("/a") : QStringLiteral("/b");
            // The factory lets the service build a SessionCallLog in place of a plain fetcher,
            // labelled "A " or "B " by the path.
            auto fetcher = service->fetcherWithRequest(
                UrlRequest(server.url(path)),
                [&made, name](const UrlRequest &request, const std::optional<UrlSessionConfiguration> &configuration) {
                    return std::make_shared<SessionCallLog>(request, configuration, name, &made);
                });
            fetcher->setAccumulateDataBlock([&delivered, name](KVSSessionFetcher::Data data) {
                delivered.append(name + data.value_or(QByteArray()));
            });
            // Each fetcher takes the Outcome matching its position, read before it is appended.
            fetcher->beginFetchWithCompletionHandler(outcomes[qsizetype(fetchers.size())].handler());
            fetchers.append(fetcher);
        }
        QVERIFY(outcomes[0].wait());
        QVERIFY(outcomes[1].wait());
        QVERIFY(service->waitForCompletionOfAllFetchersWithTimeout(5));
        QCOMPARE(fetchers[0]->session(), fetchers[1]->session()); // one session for both
        QCOMPARE(KVSSessionFetcherService::delegateDispatcherForFetcher(*fetchers[0]), service->sessionDelegate());
        // At least one entry per fetcher, so an equal comparison cannot come from two empty lists.
        QVERIFY(made.size() >= 2);
        QCOMPARE(delivered, made);
        QByteArray fromA;
        for (const QByteArray &entry : std::as_const(delivered)) {
            // Concatenates A's pieces, dropping the two-byte "A " prefix, to check its whole body
            // arrived in order.
            fromA += entry.startsWith("A ") ? entry.mid(2) : QByteArray();
        }
        QCOMPARE(fromA, QByteArray("a0;a1;a2;a3;a4;a5;a6;a7;"));

        // A fetcher made outside the service gets a session of its own but no dispatcher.
        auto plain = loopbackFetcher(server.url(QStringLiteral("/a")));
        plain->beginFetchWithCompletionHandler([](auto, auto) {});
        QVERIFY(plain->session());
        QCOMPARE(KVSSessionFetcherService::delegateDispatcherForFetcher(*plain), nullptr); // its own delegate
        plain->stopFetching();
        // A null session delegate queue falls back to the application object.
        service->setSessionDelegateQueue(nullptr);
        QCOMPARE(service->sessionDelegateQueue(), qApp);
    }

    // The test block answers in place of the network, so the unresolvable host is never contacted;
    // it runs once per fetch and its body becomes the fetcher's data, and the service's metrics
    // block is copied to the new fetcher.
    void theTestBlockAndMetricsDefaultsReachEachFetcher()
    {
        auto service = KVSSessionFetcherService::create();
        int answered = 0;
        service->setTestBlock([&](KVSSessionFetcher &fetcher, auto respond) {
            ++answered;
            UrlResponse response;
            response.url = fetcher.request()->url;
            response.isHttp = true;
            response.statusCode = 200;
            respond(response, QByteArray("simulated"), std::nullopt);
        });
        service->setMetricsCollectionBlock([](const UrlSessionTaskMetrics &) {});
        auto fetcher = service->fetcherWithURLString(QStringLiteral("https://never.invalid/x"));
        QVERIFY(fetcher->metricsCollectionBlock());
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.data, QByteArray("simulated"));
        QCOMPARE(answered, 1);
    }

    void mockServicesAnswerEveryFetchWithoutTheNetwork_data()
    {
        QTest::addColumn<bool>("withResponse");
        QTest::addColumn<bool>("withError");
        QTest::addColumn<int>("status");
        QTest::newRow("faked data is the answer of a 200") << false << false << 200;
        QTest::newRow("a faked error is the answer of a 500") << false << true << 500;
        QTest::newRow("a faked response is passed on as it is") << true << false << 203;
    }
    // A mock service answers every fetch itself: faked data alone reads as status 200, a faked
    // error as 500 with that error, and a faked response passes its own status, 203 here. Mock
    // services allow "http", so both URLs are answered.
    void mockServicesAnswerEveryFetchWithoutTheNetwork()
    {
        QFETCH(bool, withResponse);
        QFETCH(bool, withError);
        QFETCH(int, status);
        const tavi::Error error(QStringLiteral("vev.test"), 7);
        std::shared_ptr<KVSSessionFetcherService> service;
        if (withResponse) {
            UrlResponse response;
            response.url = QUrl(QStringLiteral("http://mock.invalid/r"));
            response.isHttp = true;
            response.statusCode = status;
            service =
                KVSSessionFetcherService::mockFetcherServiceWithFakedData(QByteArray("faked"), response, std::nullopt);
        } else {
            service = KVSSessionFetcherService::mockFetcherServiceWithFakedData(
                QByteArray("faked"), withError ? std::optional(error) : std::nullopt);
        }
        QCOMPARE(service->allowedInsecureSchemes(), QStringList{QStringLiteral("http")});
        for (const QString &url :
             {QStringLiteral("https://never.invalid/a"), QStringLiteral("http://never.invalid/b")}) {
            auto fetcher = service->fetcherWithURLString(url);
            Outcome outcome;
            fetcher->beginFetchWithCompletionHandler(outcome.handler());
            QVERIFY(outcome.wait());
            QCOMPARE(fetcher->statusCode(), status);
            if (withError) {
                QCOMPARE(*outcome.error, error);
            } else {
                QVERIFY(!outcome.error);
                QCOMPARE(outcome.data, QByteArray("faked"));
            }
        }
    }

    // Defaults set on the service are copied into each fetcher it makes, along with a reference
    // back to the service and a user-agent provider.
    void theServiceHandsItsDefaultsToItsFetchers()
    {
        auto service = KVSSessionFetcherService::create();
        service->setRetryEnabled(true);
        service->setMaxRetryInterval(15);
        service->setMinRetryInterval(0.5);
        service->setAllowedInsecureSchemes({QStringLiteral("http")});
        service->setProperties({{QStringLiteral("k"), 1}});
        auto fetcher = service->fetcherWithURL(QUrl(QStringLiteral("https://a.test/")));
        QVERIFY(fetcher->isRetryEnabled());
        QCOMPARE(fetcher->maxRetryInterval(), 15.0);
        QCOMPARE(fetcher->minRetryInterval(), 0.5);
        QCOMPARE(fetcher->allowedInsecureSchemes(), QStringList{QStringLiteral("http")});
        QCOMPARE(fetcher->propertyForKey(QStringLiteral("k")).toInt(), 1);
        QCOMPARE(fetcher->service(), service);
        QVERIFY(fetcher->userAgentProvider());
    }

    // A writer thread changes the defaults 500 times while the main thread keeps making fetchers;
    // each fetcher's properties must come from one single setProperties call, so "twice" is always
    // twice "k".
    void defaultsChangedOnAnotherThreadReachFetchersWhole()
    {
        auto service = KVSSessionFetcherService::create();
        std::atomic<bool> done = false;
        std::thread writer([&] {
            for (int i = 0; i < 500; ++i) {
                service->setProperties({{QStringLiteral("k"), i}, {QStringLiteral("twice"), 2 * i}});
                service->setAllowedInsecureSchemes({QStringLiteral("http"), QString::number(i)});
                service->setRetryEnabled(i % 2 == 0);
            }
            done = true;
        });
        int made = 0;
        // Runs at least once and stops only after the writer is done.
        while (!done || made == 0) {
            auto fetcher = service->fetcherWithURL(QUrl(QStringLiteral("https://a.test/")));
            const QVariantMap properties = fetcher->properties();
            if (!properties.isEmpty()) {
                // One write's defaults, never half of one.
                QCOMPARE(properties.value(QStringLiteral("twice")).toInt(),
                         2 * properties.value(QStringLiteral("k")).toInt());
            }
            ++made;
        }
        writer.join();
        // The last write used i = 499.
        QCOMPARE(service->properties().value(QStringLiteral("k")).toInt(), 499);
    }

    // Replacing the host lists puts the fetchers directly into running and delayed without
    // beginning them; stopping the running one then promotes the waiting one, which fetches /w and
    // calls the completion handler set on it.
    void theHostListsCanBeReplacedAndStillFollowTheirFetchers()
    {
        LoopbackHttpServer server;
        holdStalls(server);
        auto service = loopbackService(1);
        auto waiting = service->fetcherWithURL(server.url(QStringLiteral("/w")));
        auto running = service->fetcherWithURL(server.url(QStringLiteral("/stall")));
        const QString host = server.url().host();
        service->setRunningFetchersByHost({{host, {running}}});
        service->setDelayedFetchersByHost({{host, {waiting}}});
        QCOMPARE(service->numberOfRunningFetchers(), 1);
        QVERIFY(service->isDelayingFetcher(waiting));
        Outcome outcome;
        waiting->setCompletionHandler(outcome.handler());
        service->stopFetcher(running); // its end frees the slot for the one put in waiting
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.data, QByteArray("/w"));
        QVERIFY(service->waitForCompletionOfAllFetchersWithTimeout(5));
        QCOMPARE(service->numberOfFetchers(), 0);
    }

    // An idle dispatcher describes itself with its address and no session or tasks; while a fetch
    // is held, the description names the session and contains the fetcher's own description
    // followed by a closing brace.
    void theDispatcherDescribesItsSessionAndTasks()
    {
        LoopbackHttpServer server;
        holdStalls(server);
        auto service = loopbackService(10);
        const QRegularExpression idle(
            QStringLiteral(R"(^KVSSessionFetcherSessionDelegateDispatcher 0x[0-9a-f]+ <no session> <no tasks>$)"));
        QVERIFY2(idle.match(service->sessionDelegate()->description()).hasMatch(),
                 qPrintable(service->sessionDelegate()->description()));
        auto fetcher = service->fetcherWithURL(server.url(QStringLiteral("/stall")));
        // A null completion handler is accepted; this fetch is only held, then stopped.
        fetcher->beginFetchWithCompletionHandler(nullptr);
        QVERIFY(server.waitForRequests(1));
        const QString busy = service->sessionDelegate()->description();
        QVERIFY2(busy.contains(QStringLiteral("<UrlSession 0x")), qPrintable(busy));
        QVERIFY2(busy.contains(QStringLiteral(": ") + fetcher->description() + u'}'), qPrintable(busy));
        fetcher->stopFetching();
    }
};

// Runs the tests under QCoreApplication, whose object is the qApp that the callback and delegate
// queues fall back to.
QTEST_GUILESS_MAIN(TestFetcherService)
#include "tst_fetcher_service.moc"
