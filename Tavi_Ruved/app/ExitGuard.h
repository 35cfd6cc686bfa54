#pragma once

#include <chrono>
#include <functional>

namespace tavi {

// Sees that a quit ends the process, whichever way the end comes. Once armed (by a
// termination signal, the start of a quit, or an exit that skips the quit), a thread of
// its own ends the process if it is still there after the deadline: a wait nobody
// bounded (a desktop service that went away mid-call, a library's thread at exit) must
// not keep a logged-out app alive. And when a library ends the process with exit()
// instead of returning through the event loop (Qt does when the X server goes away),
// the last words still run: the parts of the quit that must not be lost, each bounded.
// One per process; the functions may be called from any thread.
class ExitGuard {
public:
    // Long enough for the bounded waits of an orderly quit (the store's and the keyring's).
    static constexpr std::chrono::seconds kDeadline{12};

    // Starts the deadline's thread (once) and sets the last words, replacing any before.
    static void install(std::function<void()> lastWords, std::chrono::milliseconds deadline = kDeadline);
    // Starts the deadline; safe in a signal handler. Nothing before install().
    static void arm();
    // The quit ran its course and the objects the last words speak to are about to go.
    static void clearLastWords();
};

} // namespace tavi
