#pragma once

#include <functional>

// Where the sign-in's keychain work runs: off the window thread (a keyring that
// hangs must not freeze the window), one job at a time, in the order given, for
// every coordinator of the process, so a sign-out queued by one coordinator is done
// before a later one reads the item.
class RRDKeychainLane {
public:
    static void run(std::function<void()> work);
};
