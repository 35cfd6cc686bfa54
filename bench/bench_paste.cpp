// How long pasting takes against a real X server: from posting the paste keystroke to
// the target fetching our text, and from the last progressive chunk to the user's
// clipboard coming back. Needs an X display (run it under scripts/harness/run-test
// --needs x11); without one it says so and exits.

#include "platform/desktop/x11/X11AccessibilityTrust.h"
#include "platform/desktop/x11/X11Connection.h"
#include "platform/desktop/x11/X11PasteKeystroke.h"
#include "platform/desktop/x11/X11Pasteboard.h"
#include "platform/desktop/x11/X11PasteboardInserter.h"
#include "testing/CoroTest.h"
#include "testing/x11/X11TestClient.h"

#include <QClipboard>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

using namespace tavi::desktop;
using namespace Qt::StringLiterals;
using Clock = std::chrono::steady_clock;

namespace {

// State shared by both benchmarks; the connection is opened in its initializer and is null if that
// fails, which main checks before any benchmark runs.
struct Fixture {
    std::unique_ptr<X11Connection> connection = X11Connection::open();
    X11Pasteboard pasteboard;
    tavi::testing::X11TestClient target;
};

// Set in main just before the benchmarks run and cleared after; the benchmark functions
// dereference it unchecked.
Fixture *fixture = nullptr;

// Runs the event loop until `done` says so; false after five seconds.
template<typename Signal, typename Object>
bool runUntil(Object *sender, Signal signal, const std::function<bool()> &done)
{
    // done is checked only when sender emits signal, not on a timer, so the condition must change
    // together with that signal.
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(sender, signal, &loop, [&] {
        if (done())
            loop.quit();
    });
    // The single-shot timer ends the loop after five seconds; done is then evaluated again, so a
    // time-out returns false.
    timeout.start(5000);
    // If the condition already holds, the loop is skipped rather than waiting for a signal that
    // has already been emitted.
    if (!done())
        loop.exec();
    return done();
}

void chordToFetch(benchmark::State &state)
{
    X11PasteKeystroke keystroke(fixture->connection.get());
    for (auto _ : state) {
        // The returned id tells this round's placement apart from fetches of earlier ones.
        const quint64 placement = fixture->pasteboard.placeText(u"benchmark text"_s);
        bool fetched = false;
        Clock::time_point fetchedAt;
        // Connected before the keystroke is posted so an immediate fetch is not missed; only the
        // first fetch of this placement is timed.
        const QMetaObject::Connection watch = QObject::connect(&fixture->pasteboard, &Pasteboard::placementFetched,
                                                               &fixture->pasteboard, [&](quint64 id) {
                                                                   if (id == placement && !fetched) {
                                                                       fetched = true;
                                                                       fetchedAt = Clock::now();
                                                                   }
                                                               });
        // Timing starts before post, so it covers posting the chord and the target's request.
        const Clock::time_point posted = Clock::now();
        if (!keystroke.post(X11PasteKeystroke::Chord::controlV) ||
            !runUntil(&fixture->pasteboard, &Pasteboard::placementFetched, [&] { return fetched; })) {
            // Disconnected on both paths because the lambda holds references to this iteration's
            // locals.
            QObject::disconnect(watch);
            state.SkipWithError("the target did not fetch the text");
            break;
        }
        QObject::disconnect(watch);
        // The recorded time ends at the fetch itself, not when runUntil returns.
        state.SetIterationTime(std::chrono::duration<double>(fetchedAt - posted).count());
    }
}

void lastChunkToRestore(benchmark::State &state)
{
    X11AccessibilityTrust trust(fixture->connection.get(), {});
    X11PasteboardInserter inserter(fixture->pasteboard, trust, fixture->connection.get(), nullptr);
    QClipboard *clipboard = QGuiApplication::clipboard();
    for (auto _ : state) {
        auto session = inserter.beginProgressiveSession();
        // A null session counts as a failed chunk.
        bool ok = session != nullptr;
        for (const QString &text : {u"One"_s, u"One two"_s, u"One two three."_s}) {
            // runTask runs each update to completion; a result that tests true is treated as a
            // failure.
            if (ok)
                ok = !tavi::testing::runTask(session->update(text));
        }
        if (!ok) {
            state.SkipWithError("a chunk was not pasted");
            break;
        }
        // Taken after the last update has been pasted, so only the restore is measured.
        const Clock::time_point lastChunk = Clock::now();
        bool restored = false;
        Clock::time_point restoredAt;
        // Connected before finish so a restore that happens during finish is still seen; only the
        // first change is kept.
        const QMetaObject::Connection watch = QObject::connect(clipboard, &QClipboard::dataChanged, clipboard, [&] {
            if (!restored) {
                restored = true;
                restoredAt = Clock::now();
            }
        });
        session->finish();
        session.reset();
        const bool done = runUntil(clipboard, &QClipboard::dataChanged, [&] { return restored; });
        QObject::disconnect(watch);
        if (!done) {
            state.SkipWithError("the clipboard was not restored");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(restoredAt - lastChunk).count());
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::puts("bench_paste: skipped: it needs an X display (DISPLAY is not set); "
                  "run it under scripts/harness/run-test --needs x11");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    // Must be set before the QGuiApplication is built, so Qt's clipboard runs on the same X server
    // as the connection.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    Fixture shared;
    // Without XTEST the run exits 0 as a skip; a target that fails to start below exits 1.
    if (!shared.connection || !shared.connection->hasXTest()) {
        std::puts("bench_paste: skipped: the X server offers no XTEST");
        return 0;
    }
    if (!shared.target.start(tavi::testing::X11TestClient::pasteTargetProgram(), {})) {
        std::fputs("bench_paste: the paste target did not start\n", stderr);
        return 1;
    }
    fixture = &shared;
    benchmark::RegisterBenchmark("chord_to_fetch", chordToFetch)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(50);
    benchmark::RegisterBenchmark("last_chunk_to_restore", lastChunkToRestore)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Cleared before shared is destroyed, so the pointer never outlives the fixture.
    fixture = nullptr;
    return 0;
}
