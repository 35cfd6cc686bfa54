// What the fetching layer costs on top of Qt Network: one GET through a fetcher
// service (shared session, delegate calls, completion on the callback queue) beside
// the same GET as a bare QNetworkAccessManager request, one at a time and 100 at once.
//
// The loopback server answers on the same thread, and closes every connection after
// its reply, so both sides pay the same server and connection costs; the difference
// between the two rows is the layer's overhead per fetch.

#include "KVSSessionFetcher/KVSSessionFetcher.h"
#include "KVSSessionFetcher/KVSSessionFetcherService.h"
#include "testing/LoopbackHttpServer.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <memory>

using tavi::testing::HttpReply;
using tavi::testing::LoopbackHttpServer;

namespace {

const QByteArray kBody(2048, 'b');

LoopbackHttpServer &server()
{
    static LoopbackHttpServer instance;
    static const bool routed = [] {
        instance.route("GET", QStringLiteral("/item"), HttpReply::bytes(200, kBody, "application/octet-stream"));
        return true;
    }();
    Q_UNUSED(routed);
    return instance;
}

void bareRequests(benchmark::State &state)
{
    const int concurrent = int(state.range(0));
    const QUrl url = server().url(QStringLiteral("/item"));
    QNetworkAccessManager manager;
    for (auto _ : state) {
        QEventLoop loop;
        int remaining = concurrent;
        for (int i = 0; i < concurrent; ++i) {
            QNetworkReply *reply = manager.get(QNetworkRequest(url));
            QObject::connect(reply, &QNetworkReply::finished, &loop, [reply, &remaining, &loop, &state] {
                if (reply->readAll().size() != kBody.size()) {
                    state.SkipWithError("short body");
                }
                reply->deleteLater();
                if (--remaining == 0) {
                    loop.quit();
                }
            });
        }
        loop.exec();
    }
    state.SetItemsProcessed(state.iterations() * concurrent);
}

void serviceFetches(benchmark::State &state)
{
    const int concurrent = int(state.range(0));
    const QUrl url = server().url(QStringLiteral("/item"));
    auto service = KVSSessionFetcherService::create();
    service->setAllowLocalhostRequest(true);
    service->setMaxRunningFetchersPerHost(0); // the bare requests are not throttled either
    for (auto _ : state) {
        QEventLoop loop;
        int remaining = concurrent;
        for (int i = 0; i < concurrent; ++i) {
            auto fetcher = service->fetcherWithURL(url);
            fetcher->beginFetchWithCompletionHandler(
                [&remaining, &loop, &state](KVSSessionFetcher::Data data, KVSSessionFetcher::OptionalError error) {
                    if (error || !data || data->size() != kBody.size()) {
                        state.SkipWithError("fetch failed");
                    }
                    if (--remaining == 0) {
                        loop.quit();
                    }
                });
        }
        loop.exec();
    }
    state.SetItemsProcessed(state.iterations() * concurrent);
}

} // namespace

BENCHMARK(bareRequests)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(serviceFetches)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
