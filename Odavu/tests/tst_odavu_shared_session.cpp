// The process-wide OAuth session, asked for first by threads other than the main
// one: there is one, and requests sent on it later still go out. Nothing in this
// program may touch the session before these tests do.
#include "Odavu/ODRURLSessionProvider.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/Wait.h"

#include <QCoreApplication>
#include <QTest>

#include <thread>
#include <vector>

using tavi::testing::HttpReply;
using tavi::testing::LoopbackHttpServer;
using tavi::testing::waitUntil;

class TestOdavuSharedSession : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void threadsAskingFirstGetOneSessionThatStillWorksAfterTheyEnd()
    {
        constexpr int kThreads = 4;
        std::vector<std::shared_ptr<ODRHTTPSession>> seen(kThreads);
        {
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i)
                threads.emplace_back([&seen, i] { seen[i] = ODRURLSessionProvider::session(); });
            for (auto &thread : threads)
                thread.join();
        }
        for (const auto &session : seen)
            QCOMPARE(session, seen.front());
        QCOMPARE(seen.front()->thread(), QCoreApplication::instance()->thread());
        seen.clear();

        LoopbackHttpServer server;
        server.route("GET", QStringLiteral("/ping"), HttpReply::bytes(200, "pong"));
        ODRURLRequest request;
        request.url = server.url(QStringLiteral("/ping"));
        std::optional<ODRHTTPResult> result;
        ODRURLSessionProvider::session()->dataTask(request, [&](const ODRHTTPResult &r) { result = r; });
        QVERIFY(waitUntil([&] { return result.has_value(); }));
        QCOMPARE(result->statusCode, 200);
        QCOMPARE(result->data, QByteArrayLiteral("pong"));
    }
};

QTEST_GUILESS_MAIN(TestOdavuSharedSession)
#include "tst_odavu_shared_session.moc"
