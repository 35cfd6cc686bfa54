#pragma once

#include <chrono>
#include <functional>

namespace tavi {

// Sees that a quit ends the process, whichever way the end comes, and that no
// library's clean-up or static destructor runs beside threads still at work (a
// sound server's main loop being torn down on one thread while exit() frees
// what it uses on another damages the heap).
// - Once armed (by a termination signal, the start of a quit, or an exit that
// skips the
//   quit), a thread of its own ends the process if it is still there after the
//   deadline: a wait nobody bounded (a desktop service that went away mid-call,
//   a library's thread at exit) must not keep a logged-out app alive.
// - Qt ends the process with exit() when the X server goes away, from inside
// the event
//   loop. It says so first; at that word, with everything still alive, the last
//   words run (the parts of the quit that must not be lost, each bounded) and
//   the process ends there, without exit().
// - Any other exit() still gets the last words, then ends before the rest of
// its
//   clean-ups. The objects the last words speak to are made before they are
//   set, so they outlive what exit() tears down before that.
// - The quit itself ends with endProcess() once main's own objects are gone.
// One per process; the functions may be called from any thread.
class ExitGuard {
public:
    // Long enough for the bounded waits of an orderly quit (the store's and the
    // keyring's).
    static constexpr std::chrono::seconds kDeadline{12};

    // Starts the deadline's thread and the watch for a lost X server (once).
    // First thing in main: from here a signal can arm the deadline.
    static void install(std::chrono::milliseconds deadline = kDeadline);
    // Sets the last words, replacing any before; the last thing before the event
    // loop.
    static void setLastWords(std::function<void()> lastWords);
    static bool isInstalled();
    // Starts the deadline; safe in a signal handler. Nothing before install().
    static void arm();
    // The quit ran its course and the objects the last words speak to are about
    // to go.
    static void clearLastWords();
    // Says the last words (once: a later call finds none) and ends the process
    // with `code`, past every exit handler and static destructor.
    [[noreturn]] static void endWithLastWords(int code);
    // Ends the process with `code` once what it wrote is out, past every exit
    // handler and static destructor: main's own objects are gone, but libraries'
    // threads (the sound server's) may still run.
    [[noreturn]] static void endProcess(int code);
};

} // namespace tavi
