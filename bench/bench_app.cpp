// The app as a process: how long from starting it to its tray (or its fallback window)
// being ready, and what it costs while idle afterwards, in resident memory and in
// wake-ups per second. Needs an X display (run it under scripts/harness/run-test
// --needs x11); the app is the one this build made.

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kReadyTimeout = 15s;
constexpr auto kSettleTime = 2s;
constexpr auto kIdleWindow = 10s;

struct App {
    pid_t pid = -1;
    int log = -1;
};

// Starts the app with its log on a pipe.
App launch()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        ::execl(TAVI_APP_BINARY, TAVI_APP_BINARY, static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

// Reads the log until the app says it is ready; false on a time-out or an early exit.
bool waitForReady(const App &app)
{
    QByteArray log;
    const auto deadline = Clock::now() + kReadyTimeout;
    while (Clock::now() < deadline) {
        pollfd fd{app.log, POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(app.log, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        log.append(buffer, n);
        if (log.contains("app_ready"))
            return true;
    }
    return false;
}

void stop(App &app)
{
    if (app.pid > 0) {
        ::kill(app.pid, SIGTERM);
        int status = 0;
        ::waitpid(app.pid, &status, 0);
    }
    if (app.log >= 0)
        ::close(app.log);
    app = {};
}

// A value of /proc/<pid>/status such as "VmRSS:   51234 kB".
long statusValue(const QString &path, const QByteArray &key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(QByteArray(key + ':')))
            return line.mid(key.size() + 1).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

// Context switches of every thread: each one is a wake-up of that thread.
long contextSwitches(pid_t pid)
{
    long total = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString status = tasks.filePath(task + QStringLiteral("/status"));
        total += statusValue(status, "voluntary_ctxt_switches") + statusValue(status, "nonvoluntary_ctxt_switches");
    }
    return total;
}

void startToReady(benchmark::State &state)
{
    for (auto _ : state) {
        const auto begin = Clock::now();
        App app = launch();
        const bool ready = waitForReady(app);
        const auto elapsed = Clock::now() - begin;
        stop(app);
        if (!ready) {
            state.SkipWithError("the app did not become ready");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
}
BENCHMARK(startToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void idleCost(benchmark::State &state)
{
    for (auto _ : state) {
        App app = launch();
        if (!waitForReady(app)) {
            stop(app);
            state.SkipWithError("the app did not become ready");
            return;
        }
        std::this_thread::sleep_for(kSettleTime);
        const long before = contextSwitches(app.pid);
        std::this_thread::sleep_for(kIdleWindow);
        const long after = contextSwitches(app.pid);
        const long rssKiB = statusValue(QStringLiteral("/proc/%1/status").arg(app.pid), "VmRSS");
        state.counters["rss_MiB"] = static_cast<double>(rssKiB) / 1024;
        state.counters["wakeups_per_s"] =
            static_cast<double>(after - before) / std::chrono::duration<double>(kIdleWindow).count();
        state.counters["threads"] =
            static_cast<double>(statusValue(QStringLiteral("/proc/%1/status").arg(app.pid), "Threads"));
        stop(app);
        state.SetIterationTime(std::chrono::duration<double>(kIdleWindow).count());
    }
}
BENCHMARK(idleCost)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
