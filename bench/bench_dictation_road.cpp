// How long the app itself takes from the second press of the dictation shortcut to the
// cleaned text in the front window, with every peer answering at once: the loopback
// backend streams the clean-up in one go and the loopback realtime service transcribes
// on the spot. The fixed waits of the road (the transcript's 0.25 s settle and the 45 ms
// after each progressive chunk but the last) are reported beside it, and taken off in
// "app_ms". The microphone is played by an in-memory recorder.
//
// Beside it, the same road when the clean-up fails at once (the backend answers it with
// a server error): the second press to the transcript as spoken, pasted whole. Needs an X display (run
// it under scripts/harness/run-test --needs x11,secrets: the app signs its user in); without one it says so and exits.

#include "Tavi_Ruved/services/fake/FakeAudioRecording.h"
#include "Tavi_Ruved/testsupport/x11engine/X11Engine.h"
#include "platform/desktop/x11/X11Connection.h"
#include "testing/x11/X11TestClient.h"

#include <QEventLoop>
#include <QApplication>
#include <QTimer>

#include <X11/keysym.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>

using namespace tavi;
using namespace Qt::StringLiterals;
using Clock = std::chrono::steady_clock;

namespace {

const QString usersText = u"the user's own text"_s;
const QString spoken = u"hello from the benchmark cleaned up and pasted"_s;
const QString cleaned = u"Hello from the benchmark, cleaned up and pasted."_s;
// What goes in when the clean-up fails: the transcript, tidied.
const QString asSpoken = u"Hello from the benchmark cleaned up and pasted"_s;

// Runs the event loop, checking `done` every millisecond; false after ten seconds.
bool runUntil(const std::function<bool()> &done, Clock::time_point *at = nullptr)
{
    QEventLoop loop;
    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || Clock::now() > deadline)
            loop.quit();
    });
    if (!done()) {
        poll.start(1);
        loop.exec();
    }
    if (at)
        *at = Clock::now();
    return done();
}

using Fixture = testing::X11Engine<FakeAudioRecording>;

struct Shared {
    std::unique_ptr<desktop::X11Connection> x11;
    std::unique_ptr<desktop::X11Connection> keyboard;
    testing::X11TestClient owner;
    testing::X11TestClient target;
};

Shared *shared = nullptr;

bool pressShortcut()
{
    desktop::X11Connection &keyboard = *shared->keyboard;
    const QList<quint32> keys{XK_Control_L, XK_Shift_L, XK_space};
    bool sent = true;
    for (quint32 keysym : keys)
        sent = keyboard.fakeKey(keyboard.keycodesForKeysym(keysym).value(0), true) && sent;
    for (auto it = keys.crbegin(); it != keys.crend(); ++it)
        sent = keyboard.fakeKey(keyboard.keycodesForKeysym(*it).value(0), false) && sent;
    return keyboard.sync() && sent;
}

void secondPressToText(benchmark::State &state, bool cleanupFails)
{
    Fixture f(shared->x11.get());
    AppController &c = f.controller;
    f.backend.setCleanedText(cleaned);
    f.backend.setStreamPieces({cleaned.toUtf8()}, std::chrono::milliseconds(0));
    if (cleanupFails)
        f.backend.setBehaviour(testing::LoopbackBackend::Mode::streamedCleanup,
                               testing::LoopbackBackend::Behaviour::fail);
    const QString expected = cleanupFails ? asSpoken : cleaned;
    double fixedWaits = 0;
    double appTime = 0;
    double chunks = 0;
    int round = 0;
    for (auto _ : state) {
        f.realtime.setTranscripts({spoken});
        const qsizetype fetchedBefore = shared->target.fetchedTexts().size();
        if (!pressShortcut() || !runUntil([&] { return c.phase().isRecording(); })) {
            state.SkipWithError("the recording did not start");
            break;
        }
        f.recorder.deliverPCM(QByteArray(4800, '\x11'));
        // The chunk is with the service before the recording ends, as it is after a real one.
        const int connection = round++;
        if (!runUntil(
                [&] { return f.realtime.connectionCount() > connection && !f.realtime.audio(connection).isEmpty(); })) {
            state.SkipWithError("the audio did not reach the realtime service");
            break;
        }

        const Clock::time_point pressed = Clock::now();
        Clock::time_point arrived;
        const auto textArrived = [&] {
            return shared->target.fetchedTexts().mid(fetchedBefore).join(QString()) == expected;
        };
        if (!pressShortcut() || !runUntil(textArrived, &arrived)) {
            state.SkipWithError("the text did not arrive");
            break;
        }
        const double elapsed = std::chrono::duration<double>(arrived - pressed).count();
        const qsizetype pasted = shared->target.fetchedTexts().size() - fetchedBefore;
        const double waits = std::chrono::duration<double>(kRealtimeSettleDelay).count() + double(pasted - 1) * 0.045;
        state.SetIterationTime(elapsed);
        fixedWaits += waits;
        appTime += elapsed - waits;
        chunks += double(pasted);

        // Back to where the user was before the next round.
        if (!runUntil([&] { return c.phase().isSettled() && f.pasteboard.text() == usersText; })) {
            state.SkipWithError("the clipboard did not come back");
            break;
        }
    }
    const double rounds = double(state.iterations());
    if (rounds > 0) {
        state.counters["fixed_waits_ms"] = fixedWaits * 1000 / rounds;
        state.counters["app_ms"] = appTime * 1000 / rounds;
        state.counters["chunks"] = chunks / rounds;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::puts("bench_dictation_road: skipped: it needs an X display (DISPLAY is not set); "
                  "run it under scripts/harness/run-test --needs x11");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    Shared fixture;
    fixture.x11 = desktop::X11Connection::open();
    fixture.keyboard = desktop::X11Connection::open();
    if (!fixture.x11 || !fixture.x11->hasXTest() || !fixture.keyboard) {
        std::puts("bench_dictation_road: skipped: the X server offers no XTEST");
        return 0;
    }
    if (!fixture.owner.start(testing::X11TestClient::clipboardOwnerProgram(),
                             {u"--text"_s, u"UTF8_STRING"_s, usersText}) ||
        !fixture.target.start(testing::X11TestClient::pasteTargetProgram(), {})) {
        std::fputs("bench_dictation_road: the clipboard owner or the paste target did not start\n", stderr);
        return 1;
    }
    shared = &fixture;
    benchmark::RegisterBenchmark("second_press_to_text", secondPressToText, false)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(10);
    benchmark::RegisterBenchmark("second_press_to_raw_text_when_cleanup_fails", secondPressToText, true)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(10);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    shared = nullptr;
    return 0;
}
