#pragma once

#include <chrono>

namespace tavi {

// How long quitting waits for keyring writes still on their way; a keyring that has
// not answered by then is left behind.
inline constexpr std::chrono::milliseconds kExitKeychainFlushTimeout{3000};
// How long an exit that skipped the quit waits for the muted sound to come back.
inline constexpr std::chrono::milliseconds kExitMuteRestoreTimeout{2000};

// Once the event loop has ended, however the quit came (the menu, --quit, SIGTERM or
// SIGINT): waits for what must reach the keyring before the process goes, so that a
// sign-in or a sign-out just before quitting is not lost. False when writes were still
// pending when the time ran out (logged).
bool flushBeforeExit(std::chrono::milliseconds keychainTimeout = kExitKeychainFlushTimeout);

} // namespace tavi
