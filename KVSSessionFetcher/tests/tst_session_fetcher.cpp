/*
 * Tests KVSSessionFetcher end to end against a LoopbackHttpServer whose routes answer, stall,
 * redirect, stream or fail, and check each fetch's completion count, error domain and code,
 * notifications, and what reached the server. The helper authorizers and decorator in the
 * anonymous namespace keep their answer in a release function, so a test decides whether signing
 * or decorating finishes before or after a stop. WorkerQueue gives a QObject on its own thread to
 * act as a callback queue, and SharedOutcome records a completion that may run there. Most tests
 * follow one order: build a fetcher, configure it, begin with a completion handler, wait for the
 * outcome or for server requests, then assert. Data-driven tests use the enums as QTest columns,
 * which is why they are registered as metatypes.
 */
#include "FetcherTestSupport.h"
#include "KVSSessionFetcher/KVSFetcherDecoratorProtocol.h"
#include "KVSSessionFetcher/KVSSessionFetcher.h"
#include "KVSSessionFetcher/KVSSessionFetcherService.h"
#include "KVSSessionFetcher/KVSSessionUploadFetcher.h"
#include "KVSSessionFetcher/KVSUserAgentStringProvider.h"
#include "KVSSessionFetcher/UrlError.h"
#include "testing/LogCapture.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/LoopbackTls.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QRegularExpression>
#include <QSet>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <mutex>

using namespace tavi::net;
using tavi::testing::HttpReply;
using tavi::testing::LoopbackHttpServer;
using tavi::testing::waitUntil;

namespace {

// Signs when the test says so, as an authorizer that ignores
// stopAuthorizationForRequest would: its answer can come after a stop.
class HeldAuthorizer : public KVSFetcherAuthorizationProtocol {
public:
    // Picks which signing entry point the fetcher must use: the two responds methods return
    // opposite values, so true offers only authorizeRequest with a DidFinishSelector and false
    // offers only authorizeRequestWithCompletion.
    bool delegateForm = false;
    // Filled by whichever signing method ran. Calling it hands the signed request back, so the
    // fetcher hears nothing until the test calls it, possibly after a stop.
    std::function<void()> release;

    bool respondsToAuthorizeRequestDelegate() const override { return delegateForm; }
    bool respondsToAuthorizeRequestCompletion() const override { return !delegateForm; }
    // Delegate form: the finished call receives this authorizer itself, so the release lambda
    // captures this and must not be called after the authorizer is gone. The tests keep it in a
    // shared_ptr for their whole run.
    void authorizeRequest(UrlRequest request, DidFinishSelector didFinish) override
    {
        // The header is set now, but the fetcher only sees the signed request when release passes
        // it back.
        request.setValue("Bearer late", "Authorization");
        release = [this, request, didFinish] { didFinish(*this, request, std::nullopt); };
    }
    void authorizeRequestWithCompletion(UrlRequest request, CompletionHandler handler) override
    {
        request.setValue("Bearer late", "Authorization");
        release = [request, handler] { handler(request, std::nullopt); };
    }
    // Both stops do nothing and leave release set. A stopped fetch can therefore still be
    // answered, which is the late answer aLateBeginStepAfterAStopStartsNothing relies on.
    void stopAuthorization() override {}
    void stopAuthorizationForRequest(const UrlRequest &) override {}
    // True from the first signing on: release is never cleared, so this stays true even after the
    // answer was delivered.
    bool isAuthorizingRequest(const UrlRequest &) const override { return bool(release); }
    // Any Authorization header counts as authorized, whatever its value.
    bool isAuthorizedRequest(const UrlRequest &request) const override { return request.hasValue("Authorization"); }
    QString userEmail() const override { return {}; }
};

// Holds the start step of a service decorator until the test calls release. The finish step
// answers at once, so only the start can be late.
class HeldDecorator : public KVSFetcherDecoratorProtocol {
public:
    // Set when the fetcher calls fetcherWillStart. Calling it answers with neither a replacement
    // request nor an error.
    std::function<void()> release;

    void
    fetcherWillStart(KVSSessionFetcher &,
                     std::function<void(std::optional<UrlRequest>, std::optional<tavi::Error>)> completion) override
    {
        release = [completion] { completion(std::nullopt, std::nullopt); };
    }
    void fetcherDidFinish(KVSSessionFetcher &, const std::optional<QByteArray> &, const std::optional<tavi::Error> &,
                          std::function<void()> completion) override
    {
        // Answering at once keeps the finish step out of the race the tests measure.
        completion();
    }
};

// Signs from a worker thread of its own, as an authorizer with a private queue does.
class ThreadedAuthorizer : public BearerAuthorizer {
public:
    // The handler runs on a global thread-pool thread, not the calling one.
    // anAuthorizerAnsweringFromAnotherThreadIsHeard checks that this answer still reaches the
    // fetch and its header reaches the server.
    void authorizeRequestWithCompletion(UrlRequest request, CompletionHandler handler) override
    {
        request.setValue("Bearer from-a-worker", "Authorization");
        // The lambda owns its captured request and handler, so it stays usable after this method
        // returns on the calling thread.
        QThreadPool::globalInstance()->start([request, handler] { handler(request, std::nullopt); });
    }
};

// A callback queue on a thread of its own.
class WorkerQueue {
public:
    // The object is moved before the thread starts. Queued calls and callbacks aimed at queue then
    // run in that thread's event loop, which QThread::run starts by default.
    WorkerQueue()
    {
        queue.moveToThread(&thread);
        thread.start();
    }
    // Quitting and waiting stops the event loop before any member is destroyed, so no queued
    // callback runs while queue or thread are torn down.
    ~WorkerQueue()
    {
        thread.quit();
        thread.wait();
    }
    // Declared before queue, so queue is destroyed first, after the destructor has already stopped
    // this thread.
    QThread thread;
    QObject queue;
};

// Holds every signing until the test releases it; asked to stop, it drops the
// signing and never answers, as an authorizer that honours the stop does.
class HonouringAuthorizer : public KVSFetcherAuthorizationProtocol {
public:
    // Holds the most recent signing's answer. It is cleared by a stop, so a fetch that was stopped
    // during signing is never answered.
    std::function<void()> release;
    // Counts every signing, including one asked again after a 401. The tests wait for 2 to know
    // the refresh's signing is now held.
    int signings = 0;
    // Counts stopAuthorizationForRequest calls. The Authorizer stop case expects exactly one.
    int stops = 0;

    bool respondsToAuthorizeRequestCompletion() const override { return true; }
    void authorizeRequestWithCompletion(UrlRequest request, CompletionHandler handler) override
    {
        ++signings;
        // Numbers each token from the count, giving t1 for the first signing and t2 for the
        // refresh.
        request.setValue("Bearer t" + QByteArray::number(signings), "Authorization");
        release = [request, handler] { handler(request, std::nullopt); };
    }
    void stopAuthorization() override {}
    void stopAuthorizationForRequest(const UrlRequest &) override
    {
        ++stops;
        // Dropping the held answer makes isAuthorizingRequest false and leaves the fetcher alone
        // to hand back the cancellation.
        release = nullptr;
    }
    bool isAuthorizingRequest(const UrlRequest &) const override { return bool(release); }
    bool isAuthorizedRequest(const UrlRequest &request) const override { return request.hasValue("Authorization"); }
    QString userEmail() const override { return {}; }
    std::optional<bool> primeForRefresh() override { return true; }
};

// One completion, counted and kept safely whichever thread it runs on.
struct SharedOutcome {
    // Atomic because the test thread polls it while the completion may run on the worker thread.
    std::atomic<int> calls = 0;
    std::mutex lock;
    // Written and read only under lock, since the completion and the test can run on different
    // threads.
    KVSSessionFetcher::OptionalError error;

    KVSSessionFetcher::CompletionHandler handler()
    {
        // Captures this, so the SharedOutcome must outlive every call the fetcher makes. The stop
        // test keeps it until after waitForCompletionWithTimeout.
        return [this](KVSSessionFetcher::Data, KVSSessionFetcher::OptionalError e) {
            {
                std::lock_guard guard(lock);
                error = std::move(e);
            }
            // Counted after the error is stored and the lock released. Once a poller sees calls
            // above zero, code() reads the error of that completion.
            ++calls;
        };
    }
    std::optional<qint64> code()
    {
        std::lock_guard guard(lock);
        // Copies out only the code, under the lock, and returns nothing when the completion
        // carried no error.
        return error ? std::optional(error->code) : std::nullopt;
    }
};

// Where a fetch stands when it is stopped.
enum class StopMoment { RetryWait, ServiceSlot, StopAll, Authorizer, Running };
// What a fetch waits for when a second begin arrives.
enum class FetchWait { Reauthorization, ServiceSlot, OwedCancellation };
// The begin step that answers around a stop.
enum class BeginStep { Authorizer, DelegateAuthorizer, Decorator };
// Which fetcher describes itself.
enum class DescribedFetcher { WithUrl, WithoutRequest, FromBackgroundSession, Upload };
// Where a fetcher's body comes from.
enum class BodySource { Data, File, MissingFile, None };

} // namespace

// Registering the enums lets QTest::addColumn and QFETCH carry them as typed columns in the
// data-driven tests.
Q_DECLARE_METATYPE(StopMoment)
Q_DECLARE_METATYPE(FetchWait)
Q_DECLARE_METATYPE(BeginStep)
Q_DECLARE_METATYPE(DescribedFetcher)
Q_DECLARE_METATYPE(BodySource)

class TestSessionFetcher : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A plain successful GET: one completion with the body, status 200, and started, stopped and
    // completion-invoked notifications in that order.
    void theMainRoadFetchEndsOnceWithItsNotifications()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/userinfo"), HttpReply::bytes(200, R"({"sub":"1"})", "application/json"));
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/userinfo")));
        // Retry settings are set only to show that an explicit maximum of 15 survives a fetch that
        // never retries.
        fetcher->setRetryEnabled(true);
        fetcher->setMaxRetryInterval(15);
        fetcher->setComment(QStringLiteral("userinfo"));
        // Records notification names in arrival order, so the comparison below also checks their
        // order.
        NotificationLog log(fetcher.get());
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        // The fetch already counts as running right after begin, before any event is processed.
        QVERIFY(fetcher->isFetching());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(outcome.data, QByteArray(R"({"sub":"1"})"));
        QCOMPARE(fetcher->maxRetryInterval(), 15.0);
        QCOMPARE(fetcher->statusCode(), 200);
        QCOMPARE(log.names, (QStringList{kKVSSessionFetcherStartedNotification, kKVSSessionFetcherStoppedNotification,
                                         kKVSSessionFetcherCompletionInvokedNotification}));
        // After completion, the wait returns at once. Processing events afterwards shows no second
        // completion is queued.
        QVERIFY(fetcher->waitForCompletionWithTimeout(1));
        QCoreApplication::processEvents();
        QCOMPARE(outcome.calls, 1);
        QVERIFY(!fetcher->isFetching());
    }

    // Each row gives the maximum retry interval the fetcher should pick when none was set. A body
    // makes a GET count as a POST, so that row expects the ten-minute value.
    void retryWithoutMaximumGetsOneByMethod_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<bool>("withBody");
        QTest::addColumn<double>("maximum");
        QTest::newRow("a GET may retry for a minute") << QByteArray("GET") << false << 60.0;
        QTest::newRow("a HEAD may retry for a minute") << QByteArray("HEAD") << false << 60.0;
        QTest::newRow("a POST may retry for ten minutes") << QByteArray("POST") << true << 600.0;
        QTest::newRow("a GET with a body is a POST") << QByteArray("GET") << true << 600.0;
    }
    // The fallback answers 204 on any path, so only the derived maximum is under test, not the
    // reply.
    void retryWithoutMaximumGetsOneByMethod()
    {
        QFETCH(QByteArray, method);
        QFETCH(bool, withBody);
        QFETCH(double, maximum);
        LoopbackHttpServer server;
        server.setFallback([](const tavi::testing::HttpRequest &) { return HttpReply::empty(204); });
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/x")));
        // The request is copied, changed and set back, because only its method changes.
        UrlRequest request = *fetcher->request();
        request.httpMethod = method;
        fetcher->setRequest(request);
        if (withBody) {
            fetcher->setBodyData(QByteArray("b"));
        }
        fetcher->setRetryEnabled(true);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        // With retry on but no maximum set, the value follows the method: 60 seconds for GET or
        // HEAD, 600 for a POST or a GET with a body.
        QCOMPARE(fetcher->maxRetryInterval(), maximum);
    }

    // A fetcher with no request fails at begin with DownloadFailed and a failing-URL string of
    // "(missing URL)". Only the completion-invoked notification is posted, because nothing
    // started.
    void aFetchWithoutURLFailsWithoutNotifications()
    {
        auto fetcher = KVSSessionFetcher::fetcherWithRequest(std::nullopt);
        NotificationLog log(fetcher.get());
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.data);
        QCOMPARE(outcome.error->domain, kKVSSessionFetcherErrorDomain);
        QCOMPARE(outcome.error->code, qint64(KVSSessionFetcherErrorDownloadFailed));
        QCOMPARE(outcome.error->userInfo.value(kNSURLErrorFailingURLStringErrorKey).toString(),
                 QStringLiteral("(missing URL)"));
        QCOMPARE(log.names, QStringList{kKVSSessionFetcherCompletionInvokedNotification});
    }

    // Rows pair a URL with the local-host permission and a list of allowed insecure schemes, and
    // say whether the fetch should reach the server.
    void onlySecureOrPermittedSchemesAreFetched_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowLocalhost");
        QTest::addColumn<QStringList>("insecureSchemes");
        QTest::addColumn<bool>("passes");
        // Loopback rows carry a %1 that the test fills with the server's port. Other URLs are used
        // as written.
        const QString loopback = QStringLiteral("http://127.0.0.1:%1/x");
        QTest::newRow("plain http to another host is refused")
            << QStringLiteral("http://example.invalid/x") << true << QStringList{} << false;
        QTest::newRow("plain http to this machine needs the local-host permission")
            << loopback << false << QStringList{} << false;
        QTest::newRow("plain http to this machine with the permission") << loopback << true << QStringList{} << true;
        // Listing "HTTP" in upper case still lets a lowercase http URL through, without the
        // local-host permission.
        QTest::newRow("a listed scheme passes, whatever its case")
            << loopback << false << QStringList{QStringLiteral("HTTP")} << true;
        QTest::newRow("an unlisted scheme is refused")
            << QStringLiteral("ftp://example.invalid/x") << true << QStringList{} << false;
    }
    void onlySecureOrPermittedSchemesAreFetched()
    {
        QFETCH(QString, url);
        QFETCH(bool, allowLocalhost);
        QFETCH(QStringList, insecureSchemes);
        QFETCH(bool, passes);
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/x"), HttpReply::bytes(200, "ok"));
        // Only the loopback template contains %, so only it gets the port. Refused rows point at
        // hosts the server never sees.
        auto fetcher = KVSSessionFetcher::fetcherWithURLString(url.contains(u'%') ? url.arg(server.port()) : url);
        fetcher->setAllowLocalhostRequest(allowLocalhost);
        fetcher->setAllowedInsecureSchemes(insecureSchemes);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        if (passes) {
            QVERIFY(!outcome.error);
            // The request count tells a fetch that passed the scheme check from one refused before
            // anything was sent.
            QCOMPARE(server.requestCount(), 1);
        } else {
            QCOMPARE(outcome.error->domain, kKVSSessionFetcherErrorDomain);
            QCOMPARE(outcome.error->code, qint64(KVSSessionFetcherErrorInsecureRequest));
            QCOMPARE(server.requestCount(), 0);
        }
    }

    // A fetch refused for plain HTTP should log its host and path but neither the query value nor
    // the password from the URL.
    void aRefusedFetchIsLoggedWithoutItsQuery()
    {
        tavi::testing::LogCapture log;
        auto fetcher =
            KVSSessionFetcher::fetcherWithURLString(QStringLiteral("http://user:pw@example.invalid/p?key=secret#f"));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.error->code, qint64(KVSSessionFetcherErrorInsecureRequest));
        const QString logged = log.messages().join(u'\n');
        // The captured log is printed when this check fails, so a missing host and path can be
        // seen in the test output.
        QVERIFY2(logged.contains(u"example.invalid/p"), qPrintable(logged));
        QVERIFY(!logged.contains(u"secret"));
        QVERIFY(!logged.contains(u"pw"));
    }

    // The empty row sets no override. The GET row sets X-HTTP-Method-Override, which should reach
    // the server unchanged even though the method becomes POST.
    void aBodyMakesAGetAPost_data()
    {
        QTest::addColumn<QByteArray>("methodOverride");
        QTest::newRow("a plain GET with a body goes out as POST") << QByteArray();
        QTest::newRow("a GET override with a body still goes out as POST, header kept") << QByteArray("GET");
    }
    void aBodyMakesAGetAPost()
    {
        QFETCH(QByteArray, methodOverride);
        LoopbackHttpServer server;
        // Only POST is routed, so a request that kept GET would not get this 204.
        server.route("POST", QStringLiteral("/x"), HttpReply::empty(204));
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/x")));
        if (!methodOverride.isEmpty()) {
            fetcher->setRequestValue(methodOverride, "X-HTTP-Method-Override");
        }
        fetcher->setBodyData(QByteArray("form=1"));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(server.lastRequest().method, QByteArray("POST"));
        QCOMPARE(server.lastRequest().body, QByteArray("form=1"));
        // With no override set, header() is compared against the empty QByteArray of that row.
        QCOMPARE(server.lastRequest().header("X-HTTP-Method-Override"), methodOverride);
    }

    // Once a fetch runs, setRequest, setRequestValue and setAuthorizer change nothing. request()
    // stays as it was and authorizer() stays empty.
    void aRunningFetchIgnoresChangesToItsRequest()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/s"), HttpReply::stall());
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/s")));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        // Waiting for the stalled request makes sure the changes below land while the fetch is
        // running.
        QVERIFY(server.waitForRequests(1));
        const auto before = fetcher->request();
        fetcher->setRequest(UrlRequest(QUrl(QStringLiteral("https://elsewhere.invalid/"))));
        fetcher->setRequestValue("v", "X-Late");
        fetcher->setAuthorizer(std::make_shared<BearerAuthorizer>());
        QCOMPARE(fetcher->request(), before);
        QVERIFY(!fetcher->authorizer());
        // Replying to the held first request lets the fetch finish, showing the ignored changes
        // did not break it.
        QVERIFY(server.respond(0, HttpReply::bytes(200, "done")));
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
    }

    // A second begin while a fetch runs fails at once with DownloadFailed. The first fetch keeps
    // going, posts no stopped notification and later delivers its own body.
    void aSecondBeginLeavesTheRunningFetchAlone()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/s"), HttpReply::stall());
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/s")));
        NotificationLog log(fetcher.get());
        Outcome first;
        Outcome second;
        fetcher->beginFetchWithCompletionHandler(first.handler());
        QVERIFY(server.waitForRequests(1));
        fetcher->beginFetchWithCompletionHandler(second.handler());
        // The refusal arrives before the first fetch ends, proving it does not wait for the
        // running one.
        QVERIFY(second.wait());
        QCOMPARE(second.error->code, qint64(KVSSessionFetcherErrorDownloadFailed));
        QCOMPARE(first.calls, 0);
        QVERIFY(fetcher->isFetching());
        QCOMPARE(log.count(kKVSSessionFetcherStoppedNotification), 0);
        QVERIFY(server.respond(0, HttpReply::bytes(200, "first")));
        QVERIFY(first.wait());
        QCOMPARE(first.data, QByteArray("first"));
        // Only one request reached the server: the refused begin sent nothing.
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(second.calls, 1);
    }

    // A second begin made before the authorizer has answered is refused the same way, and only one
    // request is ever sent.
    void aSecondBeginDuringAuthorizationIsRefusedToo()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/me"), HttpReply::bytes(200, "me"));
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/me")));
        fetcher->setAuthorizer(std::make_shared<BearerAuthorizer>()); // answers on the next turn
        Outcome first;
        Outcome second;
        fetcher->beginFetchWithCompletionHandler(first.handler());
        fetcher->beginFetchWithCompletionHandler(second.handler());
        QVERIFY(first.wait());
        QVERIFY(second.wait());
        QVERIFY(!first.error);
        QCOMPARE(second.error->code, qint64(KVSSessionFetcherErrorDownloadFailed));
        QCOMPARE(server.requestCount(), 1);
    }

    // Seven rows: five stop moments on the calling thread, and two moments repeated with the stop
    // sent from the worker thread through the callback queue.
    void everyStopHandsBackItsCancellationOnce_data()
    {
        QTest::addColumn<StopMoment>("moment");
        QTest::addColumn<bool>("fromAnotherThread");
        QTest::newRow("a stop during a retry's wait") << StopMoment::RetryWait << false;
        QTest::newRow("a stop while waiting for a service slot") << StopMoment::ServiceSlot << false;
        QTest::newRow("stopping all of a service's fetchers") << StopMoment::StopAll << false;
        QTest::newRow("a stop that the authorizer honours") << StopMoment::Authorizer << false;
        QTest::newRow("a stop while the task runs") << StopMoment::Running << false;
        QTest::newRow("a stop from another thread during a retry's wait") << StopMoment::RetryWait << true;
        QTest::newRow("a stop from another thread while the task runs") << StopMoment::Running << true;
    }
    // Whatever stage the fetch is in when stopped, a fetch set to call back on stop gets exactly
    // one UserCancelled completion, and nothing goes to /me.
    void everyStopHandsBackItsCancellationOnce()
    {
        QFETCH(StopMoment, moment);
        QFETCH(bool, fromAnotherThread);
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/busy"), HttpReply::bytes(503, "busy"));
        server.route("GET", QStringLiteral("/stall"), HttpReply::stall());
        auto service = KVSSessionFetcherService::create();
        service->setAllowLocalhostRequest(true);
        // One running fetcher per host lets a stalled blocker hold the only slot, so a second
        // fetcher from the service must wait.
        service->setMaxRunningFetchersPerHost(1);
        WorkerQueue worker;
        // Begins with a null handler and is stopped at the end to free the slot.
        std::shared_ptr<KVSSessionFetcher> blocker; // holds the service's only slot
        std::shared_ptr<KVSSessionFetcher> fetcher;
        const auto authorizer = std::make_shared<HonouringAuthorizer>();
        switch (moment) {
        case StopMoment::RetryWait:
            fetcher = loopbackFetcher(server.url(QStringLiteral("/busy")));
            fetcher->setRetryEnabled(true);
            // A 60-second minimum keeps the retry timer pending long enough for the stop to catch
            // it.
            fetcher->setMinRetryInterval(60);
            fetcher->setMaxRetryInterval(600);
            break;
        case StopMoment::ServiceSlot:
        case StopMoment::StopAll:
            blocker = service->fetcherWithURL(server.url(QStringLiteral("/stall")));
            blocker->beginFetchWithCompletionHandler(nullptr);
            fetcher = service->fetcherWithURL(server.url(QStringLiteral("/me")));
            break;
        case StopMoment::Authorizer:
            fetcher = loopbackFetcher(server.url(QStringLiteral("/me")));
            fetcher->setAuthorizer(authorizer);
            break;
        case StopMoment::Running: fetcher = loopbackFetcher(server.url(QStringLiteral("/stall"))); break;
        }
        if (fromAnotherThread) {
            // The callbacks, including the cancellation, then run on the worker thread, which is
            // why the outcome is a SharedOutcome.
            fetcher->setCallbackQueue(&worker.queue);
        }
        // Without this, a stopped fetch never calls back and there would be no cancellation to
        // count.
        fetcher->setStopFetchingTriggersCompletionHandler(true);
        SharedOutcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        // Each moment waits for its own sign that the fetch has reached the stage to be stopped
        // in.
        switch (moment) {
        case StopMoment::RetryWait: QVERIFY(waitUntil([&] { return fetcher->hasRetryTimer(); })); break;
        case StopMoment::ServiceSlot:
        case StopMoment::StopAll: QVERIFY(service->isDelayingFetcher(fetcher)); break;
        // One signing is held and unanswered, so the stop lands while the authorizer still has the
        // request.
        case StopMoment::Authorizer: QCOMPARE(authorizer->signings, 1); break;
        case StopMoment::Running: QVERIFY(server.waitForRequests(1)); break;
        }
        if (fromAnotherThread) {
            // Queued to the worker queue, so stopFetching itself runs on the worker thread while
            // the fetch was begun on the main thread.
            QMetaObject::invokeMethod(
                &worker.queue, [fetcher] { fetcher->stopFetching(); }, Qt::QueuedConnection);
        } else if (moment == StopMoment::StopAll) {
            service->stopAllFetchers();
        } else {
            fetcher->stopFetching();
        }
        // Polls the atomic count, because the completion may arrive on the worker thread.
        QVERIFY(waitUntil([&] { return outcome.calls.load() > 0; }));
        QVERIFY(fetcher->waitForCompletionWithTimeout(5));
        QCOMPARE(outcome.code(), std::optional(qint64(KVSSessionFetcherErrorUserCancelled)));
        if (moment == StopMoment::Authorizer) {
            QCOMPARE(authorizer->stops, 1);
        }
        // A stop after the cancellation was already delivered must not deliver it again; the count
        // stays at one below.
        fetcher->stopFetching(); // a second stop owes nothing more
        QVERIFY(fetcher->waitForCompletionWithTimeout(5));
        QCOMPARE(outcome.calls.load(), 1);
        // No retry timer may be left behind after any stop, including the retry-wait one.
        QVERIFY(!fetcher->hasRetryTimer());
        if (blocker) {
            blocker->stopFetching();
        }
        // For the slot and authorizer moments, /me was never requested: the fetch was stopped
        // before it left the queue or got its signed request.
        QCOMPARE(server.requestsTo(QStringLiteral("/me")).size(), 0);
    }

    // Three rows, each a state in which a fetch has begun but is neither sending nor finished.
    void aSecondBeginIsRefusedWhateverTheFetchWaitsFor_data()
    {
        QTest::addColumn<FetchWait>("wait");
        QTest::newRow("while its retry is re-authorized") << FetchWait::Reauthorization;
        QTest::newRow("while its retry waits for a service slot") << FetchWait::ServiceSlot;
        QTest::newRow("while a stop's cancellation is still owed") << FetchWait::OwedCancellation;
    }
    // A second begin is refused with DownloadFailed while the first waits for a re-signing, for a
    // service slot before its retry, or has a cancellation still to deliver. The first still ends
    // exactly once.
    void aSecondBeginIsRefusedWhateverTheFetchWaitsFor()
    {
        QFETCH(FetchWait, wait);
        LoopbackHttpServer server;
        // The first /me reply is a 401 and the next a 200, so the first fetch needs a refreshed
        // signing before it can succeed.
        server.route("GET", QStringLiteral("/me"),
                     QList<HttpReply>{HttpReply::bytes(401, "who?"), HttpReply::bytes(200, "me")});
        // The first /busy reply is a 503 and the next a 200, so the first fetch succeeds only
        // through its one retry.
        server.route("GET", QStringLiteral("/busy"),
                     QList<HttpReply>{HttpReply::bytes(503, "busy"), HttpReply::bytes(200, "done")});
        server.route("GET", QStringLiteral("/stall"), HttpReply::stall());
        auto service = KVSSessionFetcherService::create();
        service->setAllowLocalhostRequest(true);
        service->setMaxRunningFetchersPerHost(1);
        const auto authorizer = std::make_shared<HonouringAuthorizer>();
        std::shared_ptr<KVSSessionFetcher> fetcher;
        std::shared_ptr<KVSSessionFetcher> blocker;
        switch (wait) {
        case FetchWait::Reauthorization:
            fetcher = loopbackFetcher(server.url(QStringLiteral("/me")));
            fetcher->setAuthorizer(authorizer);
            // A short minimum keeps any wait before the refreshed attempt brief.
            fetcher->setMinRetryInterval(0.01);
            break;
        case FetchWait::ServiceSlot:
            fetcher = service->fetcherWithURL(server.url(QStringLiteral("/busy")));
            fetcher->setRetryEnabled(true);
            // 0.2 to 2 seconds leaves the retry timer pending long enough for the blocker to take
            // the slot first.
            fetcher->setMinRetryInterval(0.2);
            fetcher->setMaxRetryInterval(2);
            break;
        case FetchWait::OwedCancellation:
            fetcher = loopbackFetcher(server.url(QStringLiteral("/stall")));
            fetcher->setStopFetchingTriggersCompletionHandler(true);
            break;
        }
        Outcome first;
        Outcome second;
        fetcher->beginFetchWithCompletionHandler(first.handler());
        switch (wait) {
        case FetchWait::Reauthorization:
            // Releases the first signing. The 401 then leads to a second signing, which stays held
            // while the second begin is tried.
            authorizer->release();
            QVERIFY(waitUntil([&] { return authorizer->signings == 2; })); // the 401's refresh
            break;
        case FetchWait::ServiceSlot:
            // The retry gives up its slot to a fetcher that waits for it, then waits itself.
            QVERIFY(waitUntil([&] { return fetcher->hasRetryTimer(); }));
            blocker = service->fetcherWithURL(server.url(QStringLiteral("/stall")));
            blocker->beginFetchWithCompletionHandler(nullptr);
            // The retried fetch is now waiting behind the stalled blocker, which holds the one
            // slot per host.
            QVERIFY(waitUntil([&] { return service->isDelayingFetcher(fetcher); }));
            break;
        case FetchWait::OwedCancellation:
            QVERIFY(server.waitForRequests(1));
            // The stop's cancellation is owed but not yet delivered when the second begin arrives
            // on the next line.
            fetcher->stopFetching();
            break;
        }
        fetcher->beginFetchWithCompletionHandler(second.handler());
        QVERIFY(second.wait());
        QCOMPARE(second.error->code, qint64(KVSSessionFetcherErrorDownloadFailed));
        switch (wait) {
        // Unblocks the first fetch: the held refresh signing is released, or the blocker gives up
        // its slot.
        case FetchWait::Reauthorization: authorizer->release(); break;
        case FetchWait::ServiceSlot: blocker->stopFetching(); break;
        case FetchWait::OwedCancellation: break;
        }
        QVERIFY(first.wait());
        QVERIFY(fetcher->waitForCompletionWithTimeout(5));
        QCOMPARE(first.calls, 1);
        QCOMPARE(second.calls, 1);
        if (wait == FetchWait::OwedCancellation) {
            QCOMPARE(first.error->code, qint64(KVSSessionFetcherErrorUserCancelled));
        } else {
            QVERIFY2(!first.error, qPrintable(first.error ? first.error->domain : QString()));
            // The data confirms the first fetch reached its second reply: the 200 after the 401,
            // or the 200 after the 503.
            QCOMPARE(first.data, wait == FetchWait::Reauthorization ? QByteArray("me") : QByteArray("done"));
        }
    }

    // Rows end the first fetch by completion, by a begin refused for plain HTTP, or by a stop. The
    // last stop row also routes callbacks through a worker queue.
    void aFetcherWhoseFetchHasEndedRefusesAnotherBeginAndSaysSo_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addColumn<bool>("onAWorker"); // the first caller's callbacks were meant for another thread
        QTest::newRow("after its fetch completed") << "completed" << false;
        QTest::newRow("after its fetch failed to begin") << "refused" << false;
        QTest::newRow("after a stop") << "stopped" << false;
        QTest::newRow("after a stop, its callbacks meant for another thread") << "stopped" << true;
    }
    // A fetcher whose fetch has ended refuses another begin with DownloadFailed, sends nothing,
    // and answers on the calling thread even if it had a worker callback queue.
    void aFetcherWhoseFetchHasEndedRefusesAnotherBeginAndSaysSo()
    {
        QFETCH(QString, end);
        QFETCH(bool, onAWorker);
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/doc"), HttpReply::bytes(200, "document"));
        server.route("GET", QStringLiteral("/stall"), HttpReply::stall());
        WorkerQueue worker;
        // Only the stopped rows need a stalled reply to stop during. The others fetch a document
        // that answers at once.
        const QUrl url = server.url(end == u"stopped" ? QStringLiteral("/stall") : QStringLiteral("/doc"));
        // Without leave to fetch plain HTTP from loopback, the begin fails at once.
        auto fetcher = end == u"refused" ? KVSSessionFetcher::fetcherWithURL(url) : loopbackFetcher(url);
        if (onAWorker) {
            fetcher->setCallbackQueue(&worker.queue);
        }
        Outcome firstOutcome;
        // The stopped rows pass a null handler, so the first outcome is expected never to be
        // called.
        fetcher->beginFetchWithCompletionHandler(end == u"stopped" ? nullptr : firstOutcome.handler());
        if (end == u"stopped") {
            QVERIFY(server.waitForRequests(1));
            fetcher->stopFetching();
        } else {
            QVERIFY(firstOutcome.wait());
        }
        // Taken after the first fetch ended, so any request the second begin might send would show
        // as a difference.
        const int requestsBefore = server.requestCount();

        Outcome second;
        QThread *answeredOn = nullptr;
        fetcher->beginFetchWithCompletionHandler(
            [&](KVSSessionFetcher::Data data, KVSSessionFetcher::OptionalError error) {
                answeredOn = QThread::currentThread();
                second.handler()(std::move(data), std::move(error));
            });
        QVERIFY(second.wait());
        QCOMPARE(second.error->domain, kKVSSessionFetcherErrorDomain);
        QCOMPARE(second.error->code, qint64(KVSSessionFetcherErrorDownloadFailed));
        // The first caller's queue is gone with its callbacks: the refusal comes on the main thread.
        QCOMPARE(answeredOn, QThread::currentThread());
        QVERIFY(fetcher->waitForCompletionWithTimeout(5));
        QCOMPARE(server.requestCount(), requestsBefore); // nothing went out for the second caller
        QCOMPARE(second.calls, 1);
        // Each first fetch called back once, except the stopped one, which had no handler.
        QCOMPARE(firstOutcome.calls, end == u"stopped" ? 0 : 1);
    }

    // A 404 ends with the body as data and a status-domain error coded 404 that also carries the
    // body and its content type in userInfo.
    void anErrorStatusHandsBackBodyAndStatusError()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/missing"), HttpReply::bytes(404, "no such thing", "text/plain"));
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/missing")));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.data, QByteArray("no such thing"));
        QCOMPARE(outcome.error->domain, kKVSSessionFetcherStatusDomain);
        QCOMPARE(outcome.error->code, 404);
        QCOMPARE(outcome.error->userInfo.value(kKVSSessionFetcherStatusDataKey).toByteArray(),
                 QByteArray("no such thing"));
        QCOMPARE(outcome.error->userInfo.value(kKVSSessionFetcherStatusDataContentTypeKey).toString(),
                 QStringLiteral("text/plain"));
    }

    // A 200 with no body yields data that is present but empty, not absent.
    void anEmptySuccessIsEmptyDataNotNone()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/empty"), HttpReply::bytes(200, ""));
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/empty")));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QVERIFY(outcome.data.has_value());
        QVERIFY(outcome.data->isEmpty());
    }

    // One row leaves stopFetchingTriggersCompletionHandler off and expects no completion. The
    // other turns it on and expects a UserCancelled one.
    void stoppingEndsWithOneStoppedNotification_data()
    {
        QTest::addColumn<bool>("triggersCompletion");
        QTest::newRow("a stopped fetch never calls back") << false;
        QTest::newRow("unless asked to: then it hears of the cancellation") << true;
    }
    // Stopping a running fetch posts exactly one stopped notification and closes the server's
    // connection, whether or not a cancellation is delivered.
    void stoppingEndsWithOneStoppedNotification()
    {
        QFETCH(bool, triggersCompletion);
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/s"), HttpReply::stall());
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/s")));
        fetcher->setStopFetchingTriggersCompletionHandler(triggersCompletion);
        NotificationLog log(fetcher.get());
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(server.waitForRequests(1));
        fetcher->stopFetching();
        QVERIFY(waitUntil([&] { return log.count(kKVSSessionFetcherStoppedNotification) == 1; }));
        // The server sees its held connection close, showing the stop really ended the transfer.
        QVERIFY(waitUntil([&] { return !server.connectionOpen(0); }));
        if (triggersCompletion) {
            QVERIFY(outcome.wait());
            QCOMPARE(outcome.error->code, qint64(KVSSessionFetcherErrorUserCancelled));
            // The cancellation error also has a readable description the test fixes as "Operation
            // cancelled".
            QCOMPARE(outcome.error->localizedDescription(), QStringLiteral("Operation cancelled"));
        } else {
            // Waiting out the fetch before counting makes sure a late completion would have had
            // time to arrive.
            QVERIFY(fetcher->waitForCompletionWithTimeout(2));
            QCOMPARE(outcome.calls, 0);
        }
        QCOMPARE(log.count(kKVSSessionFetcherStartedNotification), 1);
        QCOMPARE(log.count(kKVSSessionFetcherStoppedNotification), 1);
    }

    // A data: URL fetched into a destination file completes with no error and no data, and the
    // file holds the payload.
    void aDataFetchIntoAFileHandsBackNoData()
    {
        QTemporaryDir dir;
        // The sub directory does not exist in the fresh temporary directory, yet the file is
        // expected to be readable there after the fetch.
        const QString destination = dir.filePath(QStringLiteral("sub/out.txt"));
        auto fetcher = KVSSessionFetcher::fetcherWithURLString(QStringLiteral("data:text/plain,written"));
        fetcher->setDestinationFileURL(destination);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QVERIFY(!outcome.data);
        QFile file(destination);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("written"));
    }

    // Runs the same signing through the completion entry point and through the delegate one.
    void anAuthorizerSignsTheRequest_data()
    {
        QTest::addColumn<bool>("delegateForm");
        QTest::newRow("through a completion") << false;
        QTest::newRow("through a delegate call") << true;
    }
    void anAuthorizerSignsTheRequest()
    {
        QFETCH(bool, delegateForm);
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/me"), HttpReply::bytes(200, "me"));
        auto authorizer = std::make_shared<BearerAuthorizer>();
        authorizer->delegateForm = delegateForm;
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/me")));
        fetcher->setAuthorizer(authorizer);
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        // The server must receive the first token the authorizer handed out, t1.
        QCOMPARE(server.lastRequest().bearerToken(), QByteArray("t1"));
    }

    // A signing failure ends the fetch with the authorizer's own error before any request or start
    // notification. The authorizer is then cleared and the fetcher can be freed.
    void anAuthorizerFailureEndsTheFetchBeforeItStarts()
    {
        LoopbackHttpServer server;
        auto authorizer = std::make_shared<BearerAuthorizer>();
        // Gives the authorizer a fixed error to fail with, so the completion can be compared
        // against it exactly.
        authorizer->failWith = tavi::Error(QStringLiteral("vev.odavu.test"), -10);
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/me")));
        fetcher->setAuthorizer(authorizer);
        NotificationLog log(fetcher.get());
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QCOMPARE(*outcome.error, *authorizer->failWith);
        QCOMPARE(server.requestCount(), 0);
        QCOMPARE(log.names, QStringList{kKVSSessionFetcherCompletionInvokedNotification});
        QVERIFY(!fetcher->authorizer());
        // Nothing the failed fetch set up keeps it alive once its caller lets go.
        const std::weak_ptr<KVSSessionFetcher> released = fetcher;
        fetcher.reset();
        // Polls while processing events, so anything released later from the event loop still
        // counts.
        QTRY_VERIFY(released.expired());
    }

    // Nine rows: for each of the three begin steps, a stop before it answers with the completion
    // off, the same with it on, and a stop after it answered.
    void aLateBeginStepAfterAStopStartsNothing_data()
    {
        QTest::addColumn<BeginStep>("step");
        QTest::addColumn<bool>("stopFirst");
        QTest::addColumn<bool>("stopTriggersCompletion");
        const QList<std::pair<BeginStep, QString>> steps{
            {BeginStep::Authorizer, QStringLiteral("an authorizer")},
            {BeginStep::DelegateAuthorizer, QStringLiteral("a delegate-form authorizer")},
            {BeginStep::Decorator, QStringLiteral("a decorator")}};
        // addRow formats each row's name from the step's description.
        for (const auto &[step, name] : steps) {
            QTest::addRow("%s answering after the stop", qPrintable(name)) << step << true << false;
            QTest::addRow("%s answering after a stop that owes the completion", qPrintable(name))
                << step << true << true;
            QTest::addRow("a stop after %s answered", qPrintable(name)) << step << false << false;
        }
    }
    // A begin step that answers after the fetch was stopped must start no task, post no start
    // notification and send nothing. A stop after the step answered behaves as an ordinary stop of
    // a running fetch.
    void aLateBeginStepAfterAStopStartsNothing()
    {
        QFETCH(BeginStep, step);
        QFETCH(bool, stopFirst);
        QFETCH(bool, stopTriggersCompletion);
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/x"), HttpReply::stall());
        auto service = KVSSessionFetcherService::create();
        service->setAllowLocalhostRequest(true);
        auto authorizer = std::make_shared<HeldAuthorizer>();
        auto decorator = std::make_shared<HeldDecorator>();
        std::shared_ptr<KVSSessionFetcher> fetcher;
        switch (step) {
        case BeginStep::Decorator:
            // Added to the service, so every fetcher it makes passes through the held start step.
            service->addDecorator(decorator);
            fetcher = service->fetcherWithURL(server.url(QStringLiteral("/x")));
            break;
        case BeginStep::DelegateAuthorizer:
        case BeginStep::Authorizer:
            // Both authorizer rows share one helper and differ only in the entry point it offers.
            authorizer->delegateForm = step == BeginStep::DelegateAuthorizer;
            fetcher = loopbackFetcher(server.url(QStringLiteral("/x")));
            fetcher->setAuthorizer(authorizer);
            break;
        }
        // Bound by reference to the helper's member, not copied, so the wait below sees release
        // once the fetcher fills it in.
        const std::function<void()> &release = step == BeginStep::Decorator ? decorator->release : authorizer->release;
        fetcher->setStopFetchingTriggersCompletionHandler(stopTriggersCompletion);
        NotificationLog log(fetcher.get());
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(waitUntil([&] { return bool(release); })); // a service's fetcher first waits for its user agent
        if (stopFirst) {
            fetcher->stopFetching();
            // The late answer, delivered after the stop, must not start the fetch.
            release();
            QVERIFY(!fetcher->sessionTask());
            QCOMPARE(log.count(kKVSSessionFetcherStartedNotification), 0);
        } else {
            release();
            QVERIFY(server.waitForRequests(1));
            // This stop hits a fetch whose request already reached the server.
            fetcher->stopFetching();
            QVERIFY(waitUntil([&] { return log.count(kKVSSessionFetcherStoppedNotification) == 1; }));
        }
        QVERIFY(fetcher->waitForCompletionWithTimeout(5));
        // Only the row stopped after its step answered sent a request.
        QCOMPARE(server.requestCount(), stopFirst ? 0 : 1);
        QCOMPARE(outcome.calls, stopTriggersCompletion ? 1 : 0);
        if (stopTriggersCompletion) {
            QCOMPARE(outcome.error->code, qint64(KVSSessionFetcherErrorUserCancelled));
        }
        // Every row must end with the service no longer counting the fetcher.
        QCOMPARE(service->numberOfFetchers(), 0);
    }

    // A session delegate queue on the main thread is kept. One on the worker thread is refused
    // with a warning and replaced by the application object.
    void aSessionDelegateQueueMustLiveWithTheSessions()
    {
        WorkerQueue worker;
        QObject onMain;
        auto fetcher = KVSSessionFetcher::fetcherWithURLString(QStringLiteral("https://a.test/"));
        fetcher->setSessionDelegateQueue(&onMain);
        QCOMPARE(fetcher->sessionDelegateQueue(), &onMain);
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("session delegate queue must live on the main thread")));
        // The queue object lives on the worker thread, so this set is expected to warn and fall
        // back.
        fetcher->setSessionDelegateQueue(&worker.queue);
        QCOMPARE(fetcher->sessionDelegateQueue(), qApp);
    }

    // A signing answered from a thread-pool thread still reaches the fetch, and its token reaches
    // the server.
    void anAuthorizerAnsweringFromAnotherThreadIsHeard()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/me"), HttpReply::bytes(200, "me"));
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/me")));
        fetcher->setAuthorizer(std::make_shared<ThreadedAuthorizer>());
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(server.lastRequest().bearerToken(), QByteArray("from-a-worker"));
    }

    // With a worker callback queue, the redirect, response, progress and retry blocks and the
    // completion all run on that one thread through a redirect, a 503 retry and a chunked reply.
    void aCallbackQueueOnAnotherThreadGetsEveryCallbackThere()
    {
        LoopbackHttpServer server;
        // The redirect goes to /new, which first answers 503 and then streams "abc" and "defg" 20
        // ms apart.
        server.route("GET", QStringLiteral("/old"), HttpReply::empty(302).withHeader("Location", "/new"));
        server.route("GET", QStringLiteral("/new"),
                     QList<HttpReply>{HttpReply::bytes(503, "busy"),
                                      HttpReply::chunked(200, {{std::chrono::milliseconds(0), "abc"},
                                                               {std::chrono::milliseconds(20), "defg"}})});
        WorkerQueue worker;
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/old")));
        fetcher->setCallbackQueue(&worker.queue);
        fetcher->setRetryEnabled(true);
        // A 0.01-second minimum keeps the retry after the 503 quick.
        fetcher->setMinRetryInterval(0.01);
        std::mutex lock;
        QSet<QThread *> threads;
        // Each block records its thread under a mutex, because the blocks run on the worker thread
        // while the test reads the set afterwards.
        const auto note = [&] {
            std::lock_guard guard(lock);
            threads.insert(QThread::currentThread());
        };
        std::atomic<qint64> lastTotal = 0;
        fetcher->setWillRedirectBlock([&](const UrlResponse &, const UrlRequest &request, RedirectAnswer answer) {
            note();
            // Accepting the redirect unchanged lets the fetch follow it to /new.
            answer(request);
        });
        fetcher->setDidReceiveResponseBlock([&](const UrlResponse &, ResponseAnswer answer) {
            note();
            answer(ResponseDisposition::Allow);
        });
        fetcher->setReceivedProgressBlock([&](qint64, qint64 total) {
            note();
            lastTotal = total;
        });
        fetcher->setRetryBlock(
            [&](bool suggested, KVSSessionFetcher::OptionalError, KVSSessionFetcher::RetryResponse respond) {
                note();
                // Going along with the suggestion lets the 503 be retried.
                respond(suggested);
            });
        std::atomic<int> calls = 0;
        KVSSessionFetcher::Data data;
        QThread *completedOn = nullptr;
        fetcher->beginFetchWithCompletionHandler([&](KVSSessionFetcher::Data d, KVSSessionFetcher::OptionalError e) {
            // A failed fetch turns into "error: " plus its domain, so a failure shows in the data
            // comparison instead of as empty data.
            data = d.value_or("error: " + (e ? e->domain.toUtf8() : QByteArray()));
            completedOn = QThread::currentThread();
            ++calls;
        });
        QVERIFY(waitUntil([&] { return calls.load() == 1; }));
        QCOMPARE(data, QByteArray("abcdefg"));
        QCOMPARE(completedOn, &worker.thread);
        QCOMPARE(threads, QSet<QThread *>{&worker.thread});
        // The progress total ends at 7, the 3 bytes of "abc" plus the 4 of "defg".
        QCOMPARE(lastTotal.load(), 7);
        // One retry, for the single 503. The redirect does not count.
        QCOMPARE(fetcher->retryCount(), 1u);
        QVERIFY(fetcher->waitForCompletionWithTimeout(5));
    }

    // Stopping a streaming fetch while chunks arrive on a worker thread calls no completion and
    // delivers no chunk after the stop has drained.
    void aStopRacesCallbacksOnAnotherThreadSafely()
    {
        LoopbackHttpServer server;
        QList<tavi::testing::HttpReply::Piece> pieces;
        // Fifty 100-byte pieces, the first at once and each later one 2 ms after the one before,
        // so chunks are still arriving when the stop comes.
        for (int i = 0; i < 50; ++i) {
            pieces.append({std::chrono::milliseconds(i == 0 ? 0 : 2), QByteArray(100, 'x')});
        }
        server.route("GET", QStringLiteral("/stream"), HttpReply::chunked(200, pieces));
        WorkerQueue worker;
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/stream")));
        fetcher->setCallbackQueue(&worker.queue);
        std::atomic<int> chunks = 0;
        // Counts the chunks handed to the accumulate block, which then keeps the data instead of
        // the fetcher.
        fetcher->setAccumulateDataBlock([&](KVSSessionFetcher::Data) { ++chunks; });
        fetcher->setReceivedProgressBlock([&](qint64, qint64) {});
        std::atomic<int> calls = 0;
        fetcher->beginFetchWithCompletionHandler([&](auto, auto) { ++calls; });
        // The stop waits until at least one chunk has arrived.
        QVERIFY(waitUntil([&] { return chunks.load() > 0; }));
        fetcher->stopFetching();
        QVERIFY(fetcher->waitForCompletionWithTimeout(5));
        // Read after the first wait has drained the stop's callbacks. The second wait gives any
        // stray chunk time to show.
        const int seen = chunks.load();
        QVERIFY(fetcher->waitForCompletionWithTimeout(5));
        QCOMPARE(chunks.load(), seen); // nothing after the stop's callbacks drained
        // stopFetchingTriggersCompletionHandler was left unset, and this test expects no
        // completion after the stop.
        QCOMPARE(calls.load(), 0);
        QVERIFY(!fetcher->isFetching());
    }

    // Calls the comment and logging hooks and checks that the comment stays as setComment left it
    // and that logging still reads as off afterwards.
    void theLoggingHooksChangeNothing()
    {
        auto fetcher = KVSSessionFetcher::fetcherWithURLString(QStringLiteral("https://a.test/x"));
        fetcher->setComment(QStringLiteral("kept"));
        fetcher->setCommentWithFormat(QStringLiteral("%1"), 42);
        KVSSessionFetcher::setLoggingEnabled(true);
        fetcher->logNowWithError(tavi::Error(QStringLiteral("vev.test"), 1));
        QVERIFY(!KVSSessionFetcher::isLoggingEnabled());
        QCOMPARE(fetcher->comment(), QStringLiteral("kept"));
    }

    // Each pattern fixes the class name, a hex address and, in brackets, the request URL or a
    // placeholder for a fetcher with no request or one made for a background session.
    void theDescriptionNamesClassAndRequest_data()
    {
        QTest::addColumn<DescribedFetcher>("kind");
        QTest::addColumn<QString>("pattern");
        QTest::newRow("a fetcher with a URL")
            << DescribedFetcher::WithUrl << R"(^KVSSessionFetcher 0x[0-9a-f]+ \(https://a\.test/x\)$)";
        QTest::newRow("a fetcher without a request")
            << DescribedFetcher::WithoutRequest << R"(^KVSSessionFetcher 0x[0-9a-f]+ \(<no request>\)$)";
        QTest::newRow("a fetcher re-created for a background session")
            << DescribedFetcher::FromBackgroundSession << R"(^KVSSessionFetcher 0x[0-9a-f]+ \(<from bg session>\)$)";
        QTest::newRow("an upload fetcher names its own class")
            << DescribedFetcher::Upload << R"(^KVSSessionUploadFetcher 0x[0-9a-f]+ \(https://a\.test/up\)$)";
    }
    // The description is printed when it fails to match, to show the difference.
    void theDescriptionNamesClassAndRequest()
    {
        QFETCH(DescribedFetcher, kind);
        QFETCH(QString, pattern);
        std::shared_ptr<KVSSessionFetcher> fetcher;
        switch (kind) {
        case DescribedFetcher::WithUrl:
            fetcher = KVSSessionFetcher::fetcherWithURLString(QStringLiteral("https://a.test/x"));
            break;
        case DescribedFetcher::WithoutRequest: fetcher = KVSSessionFetcher::create(); break;
        case DescribedFetcher::FromBackgroundSession:
            // Made from a session identifier alone, without a request.
            fetcher =
                KVSSessionFetcher::fetcherWithSessionIdentifier(QStringLiteral("vev.irured.KVSSessionFetcher_1234"));
            break;
        case DescribedFetcher::Upload:
            // An upload fetcher's description uses its own class name.
            fetcher = KVSSessionUploadFetcher::uploadFetcherWithRequest(
                UrlRequest(QUrl(QStringLiteral("https://a.test/up"))), QStringLiteral("text/plain"), 1000, nullptr);
            break;
        }
        const QString description = fetcher->description();
        QVERIFY2(QRegularExpression(pattern).match(description).hasMatch(), qPrintable(description));
    }

    // Rows expect the body data's byte count, the body file's size, or kTransferSizeUnknown when
    // the file is missing or there is no body.
    void theBodyLengthComesFromDataOrFile_data()
    {
        QTest::addColumn<BodySource>("source");
        QTest::addColumn<qint64>("length");
        QTest::newRow("body data counts its bytes") << BodySource::Data << qint64(4);
        QTest::newRow("a body file counts its size") << BodySource::File << qint64(1234);
        QTest::newRow("a missing body file stays unknown")
            << BodySource::MissingFile << KVSSessionFetcher::kTransferSizeUnknown;
        QTest::newRow("no body is unknown") << BodySource::None << KVSSessionFetcher::kTransferSizeUnknown;
    }
    // bodyLength is read without fetching, so it comes only from the body set on the fetcher.
    void theBodyLengthComesFromDataOrFile()
    {
        QFETCH(BodySource, source);
        QFETCH(qint64, length);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("body.bin"));
        auto fetcher = KVSSessionFetcher::fetcherWithURLString(QStringLiteral("https://a.test/up"));
        switch (source) {
        case BodySource::Data: fetcher->setBodyData(QByteArray("four")); break;
        case BodySource::File: {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(1234, 'b'));
            // Closed before use so the 1234 bytes are flushed and the size read from disk is
            // complete.
            file.close();
            fetcher->setBodyFileURL(path);
            break;
        }
        // The same path with no file written, since the fresh temporary directory is empty.
        case BodySource::MissingFile: fetcher->setBodyFileURL(path); break;
        case BodySource::None: break;
        }
        QCOMPARE(fetcher->bodyLength(), length);
    }

    // Properties merge with later keys winning. While fetching, setRequest is ignored but
    // updateMutableRequest and the testing accessor still change the live request.
    void theLiveRequestCanChangeWhileFetching()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/a"), HttpReply::stall());
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/a")));
        fetcher->addPropertiesFromDictionary({{QStringLiteral("k"), 1}, {QStringLiteral("j"), 2}});
        // Overwrites k and leaves j, so the map holds k = 3 and j = 2.
        fetcher->addPropertiesFromDictionary({{QStringLiteral("k"), 3}});
        QCOMPARE(fetcher->properties(), (QVariantMap{{QStringLiteral("k"), 3}, {QStringLiteral("j"), 2}}));
        fetcher->beginFetchWithCompletionHandler([](auto, auto) {});
        QVERIFY(server.waitForRequests(1));
        fetcher->setRequest(UrlRequest(QUrl(QStringLiteral("https://ignored.test/"))));
        QCOMPARE(fetcher->request()->url.path(), QStringLiteral("/a")); // a running fetch keeps its request
        // Unlike setRequest, this reaches the running fetch: the host then reads b.test.
        fetcher->updateMutableRequest(UrlRequest(QUrl(QStringLiteral("https://b.test/"))));
        QCOMPARE(fetcher->request()->url.host(), QStringLiteral("b.test"));
        fetcher->mutableRequestForTesting()->setValue("yes", "X-Changed");
        QCOMPARE(fetcher->request()->value("X-Changed"), std::optional<QByteArray>("yes"));
        // Stops the stalled fetch so nothing is left running when the test ends.
        fetcher->stopFetching();
    }

    // Without a provider, the server sees Qt's default agent. With one, it sees exactly the
    // provider's string.
    void theUserAgentComesFromTheProvider()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/ua"), HttpReply::empty(204));
        auto plain = loopbackFetcher(server.url(QStringLiteral("/ua")));
        Outcome first;
        plain->beginFetchWithCompletionHandler(first.handler());
        QVERIFY(first.wait());
        QCOMPARE(server.lastRequest().header("User-Agent"), QByteArray("Mozilla/5.0")); // what Qt sends

        auto provided = loopbackFetcher(server.url(QStringLiteral("/ua")));
        provided->setUserAgentProvider(std::make_shared<KVSUserAgentStringProvider>(QStringLiteral("app/1 (x)")));
        Outcome second;
        provided->beginFetchWithCompletionHandler(second.handler());
        QVERIFY(second.wait());
        QCOMPARE(server.lastRequest().header("User-Agent"), QByteArray("app/1 (x)"));
    }

    // A PUT with a body file sends the whole file. The send progress total and bodyLength both end
    // at its 4096 bytes.
    void aBodyFileIsUploaded()
    {
        LoopbackHttpServer server;
        server.route("PUT", QStringLiteral("/up"), HttpReply::empty(201));
        QTemporaryDir dir;
        const QString body = dir.filePath(QStringLiteral("body.bin"));
        QFile file(body);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'f'));
        // Closed so all 4096 bytes are on disk before the fetch reads them.
        file.close();
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/up")));
        UrlRequest request = *fetcher->request();
        request.httpMethod = "PUT";
        fetcher->setRequest(request);
        fetcher->setBodyFileURL(body);
        qint64 sent = 0;
        // Keeps the latest total reported by the send progress block.
        fetcher->setSendProgressBlock([&](qint64, qint64 total, qint64) { sent = total; });
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QVERIFY(!outcome.error);
        QCOMPARE(server.lastRequest().body, QByteArray(4096, 'f'));
        QCOMPARE(sent, 4096);
        QCOMPARE(fetcher->bodyLength(), 4096);
    }

    // A body file that does not exist fails the fetch with a Cocoa-domain no-such-file error
    // before any request is sent.
    void aMissingBodyFileFailsBeforeAnythingIsSent()
    {
        LoopbackHttpServer server;
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/up")));
        fetcher->setBodyFileURL(QStringLiteral("/nonexistent/body.bin"));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        QVERIFY(outcome.wait());
        QCOMPARE(outcome.error->domain, kNSCocoaErrorDomain);
        QCOMPARE(outcome.error->code, kFileReadNoSuchFileError);
        QCOMPARE(server.requestCount(), 0);
    }

    // A running fetch stays alive after its caller lets go, and both fetcher and session are freed
    // once it has finished.
    void aFinishedFetcherIsFreed()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/x"), HttpReply::bytes(200, "x"));
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/x")));
        std::weak_ptr<KVSSessionFetcher> weak = fetcher;
        std::weak_ptr<UrlSession> session;
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        // Kept as a weak pointer, so the check below sees the session being freed too.
        session = fetcher->session();
        fetcher.reset(); // a running fetch keeps itself alive through its session
        QVERIFY(!weak.expired());
        QVERIFY(outcome.wait());
        // Polls because freeing can happen on a later turn of the event loop after the completion.
        QVERIFY(waitUntil([&] { return weak.expired() && session.expired(); }));
    }

    // A wait shorter than a stalled reply returns false without ending the fetch. Once the server
    // answers, a longer wait succeeds and the completion comes once.
    void waitingGivesUpAtTheDeadline()
    {
        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/s"), HttpReply::stall());
        auto fetcher = loopbackFetcher(server.url(QStringLiteral("/s")));
        Outcome outcome;
        fetcher->beginFetchWithCompletionHandler(outcome.handler());
        // 0.05 seconds passes while the server still holds the request.
        QVERIFY(!fetcher->waitForCompletionWithTimeout(0.05));
        QVERIFY(server.respond(0, HttpReply::bytes(200, "now")));
        QVERIFY(fetcher->waitForCompletionWithTimeout(5));
        QCOMPARE(outcome.calls, 1);
    }
};

// Runs the tests under a QCoreApplication with no GUI. The moc include that follows is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestSessionFetcher)
#include "tst_session_fetcher.moc"
