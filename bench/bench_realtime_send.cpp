// What one captured audio chunk costs on its way to a realtime service, at the rate
// the recorder produces them. The tap hands over 1024-frame buffers at the device
// rate (48 kHz: about 47 a second); each becomes one chunk of 24 kHz PCM16.
//
// The benchmark thread plays the audio thread: its manual time is what sendAudio()
// costs there (encoding and handing the message over). The client lives on a thread
// of its own, as on the main thread in the app; its CPU time per chunk (draining the
// hand-over and writing the frame) is the socket_thread_us counter. The loopback
// service runs on a third thread and is not counted.

#include "Tavi_Ruved/dictation/realtime/ElevenLabsRealtimeSTT.h"
#include "Tavi_Ruved/dictation/realtime/OpenAIRealtimeSTT.h"
#include "testing/realtime/ElevenLabsRealtimeServer.h"
#include "testing/realtime/OpenAIRealtimeServer.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QThread>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

using namespace tavi;
using namespace tavi::testing;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

constexpr auto kChunkInterval = std::chrono::nanoseconds(1'000'000'000LL * 1024 / 48000);
constexpr int kChunksPerRun = 235; // five seconds of speech
const QString kToken = u"bench-token"_s;

enum class Provider { OpenAI, ElevenLabs };

// A thread with an event loop, and a way to run code on it and wait for the result.
class LoopThread {
public:
    LoopThread()
    {
        m_thread.start();
        m_context.moveToThread(&m_thread);
        run([this] { m_handle = pthread_self(); });
    }

    ~LoopThread()
    {
        m_thread.quit();
        m_thread.wait();
    }

    template<typename Function>
    void run(Function &&function)
    {
        QMetaObject::invokeMethod(&m_context, std::forward<Function>(function), Qt::BlockingQueuedConnection);
    }

    std::chrono::nanoseconds cpuTime() const
    {
        clockid_t clock;
        timespec now{};
        if (pthread_getcpuclockid(m_handle, &clock) != 0 || clock_gettime(clock, &now) != 0)
            return {};
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    }

private:
    QThread m_thread;
    QObject m_context;
    pthread_t m_handle{};
};

QByteArray speechLikeChunk(int frames)
{
    QByteArray pcm(frames * 2, Qt::Uninitialized);
    for (int i = 0; i < frames; ++i) {
        const auto sample = static_cast<qint16>(8000 * std::sin(i * 0.07) + 3000 * std::sin(i * 0.31));
        pcm[2 * i] = static_cast<char>(sample & 0xff);
        pcm[2 * i + 1] = static_cast<char>((sample >> 8) & 0xff);
    }
    return pcm;
}

void sendAudioAtTheRealRate(benchmark::State &state, Provider provider)
{
    const QByteArray chunk = speechLikeChunk(static_cast<int>(state.range(0)));
    const int preamble = provider == Provider::OpenAI ? 1 : 0;

    LoopThread serverThread;
    LoopThread socketThread;
    std::unique_ptr<RealtimeServiceServer> server;
    std::atomic<int> received{0};
    serverThread.run([&] {
        if (provider == Provider::OpenAI)
            server = std::make_unique<OpenAIRealtimeServer>(kToken.toUtf8());
        else
            server = std::make_unique<ElevenLabsRealtimeServer>(kToken.toUtf8());
        QObject::connect(server.get(), &LoopbackWebSocketServer::messageReceived, server.get(),
                         [&received] { ++received; });
    });
    const QUrl url = server->url();

    std::unique_ptr<RealtimeSTT> client;
    socketThread.run([&] {
        if (provider == Provider::OpenAI)
            client = std::make_unique<OpenAIRealtimeSTT>(url);
        else
            client = std::make_unique<ElevenLabsRealtimeSTT>(QStringList{u"Tavi"_s}, url);
        client->connect(kToken);
    });
    const auto waitForMessages = [&received](int count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (received < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return received >= count;
    };
    client->sendAudio(chunk);
    if (!waitForMessages(preamble + 1)) {
        state.SkipWithError("the loopback service never saw the connection");
        return;
    }

    const auto socketCpuBefore = socketThread.cpuTime();
    auto next = std::chrono::steady_clock::now();
    int sent = 0;
    std::vector<double> costs;
    costs.reserve(kChunksPerRun);
    for (auto _ : state) {
        std::this_thread::sleep_until(next);
        next += kChunkInterval;
        const auto start = std::chrono::steady_clock::now();
        client->sendAudio(chunk);
        const auto end = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        costs.push_back(seconds * 1e6);
        ++sent;
    }
    if (!waitForMessages(preamble + 1 + sent)) {
        state.SkipWithError("chunks were lost");
        return;
    }
    const auto socketCpu = socketThread.cpuTime() - socketCpuBefore;

    socketThread.run([&] { client.reset(); });
    serverThread.run([&] { server.reset(); });

    // A chunk that wakes a sleeping core costs more than one in a tight loop, and a
    // loaded machine preempts some: the spread tells them apart.
    std::sort(costs.begin(), costs.end());
    state.counters["audio_p50_us"] = costs[costs.size() / 2];
    state.counters["audio_p99_us"] = costs[costs.size() * 99 / 100];
    const double socketMicroseconds = std::chrono::duration<double, std::micro>(socketCpu).count() / sent;
    state.counters["socket_thread_us"] = socketMicroseconds;
    state.counters["chunk_bytes"] = static_cast<double>(chunk.size());
    state.counters["chunks_per_s"] = 1e9 / static_cast<double>(kChunkInterval.count());
    state.SetBytesProcessed(static_cast<int64_t>(sent) * chunk.size());
}

} // namespace

// 512 frames: a 48 kHz device's 1024-frame buffer after conversion; 1024 frames: a
// 24 kHz device's buffer as it comes.
BENCHMARK_CAPTURE(sendAudioAtTheRealRate, openai, Provider::OpenAI)
    ->Arg(512)
    ->Arg(1024)
    ->Iterations(kChunksPerRun)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(sendAudioAtTheRealRate, elevenlabs, Provider::ElevenLabs)
    ->Arg(512)
    ->Arg(1024)
    ->Iterations(kChunksPerRun)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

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
