#pragma once

#include "platform/core/KeychainItem.h"

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>

namespace tavi {

// When the keyring may ask the user for its password. A locked keyring answers a save
// with `locked`; only a sign-in the user has just started may then bring up the
// desktop's own unlock prompt, because only then is someone there to answer it and
// waiting for the outcome. Restores, refreshes, reads and sign-out never prompt.
enum class KeychainAccess {
    background, // never prompts
    userSignIn, // may prompt once, then tries again
};

// Saves like keychainSave(), and answers `found` when the value was stored. For a
// user's sign-in, a locked keyring is asked to unlock (at most once while a
// KeychainSignInScope is open) and the save is tried again, unless `stillWanted`
// (asked on the caller's thread once the prompt is answered) says the value is no
// longer to be kept (the user may have done something else while the prompt was
// open); it then answers `missing` and stores nothing.
QCoro::Task<KeychainStatus> keychainSaveWith(KeychainAccess access, QString value, QString key,
                                             std::function<bool()> stillWanted = {});
// The same for callers whose contract is synchronous (it waits for the user's answer).
KeychainStatus keychainSaveWithBlocking(KeychainAccess access, const QString &value, const QString &key);

// Asks the desktop to unlock a locked keyring when `access` may prompt (once while a
// KeychainSignInScope is open). True when the keyring is unlocked afterwards.
QCoro::Task<bool> keychainUnlockFor(KeychainAccess access);

// Marks the span of a sign-in the user started, for the code that cannot say so on
// each call (the sign-in libraries' keychain). Scopes nest and may be opened and
// closed on any thread; while one is open, the user is asked to unlock at most once,
// so a declined prompt is not raised again by the next save of the same sign-in.
class KeychainSignInScope {
public:
    KeychainSignInScope();
    ~KeychainSignInScope();
    KeychainSignInScope(const KeychainSignInScope &) = delete;
    KeychainSignInScope &operator=(const KeychainSignInScope &) = delete;

    // Whether any scope is open now.
    static bool active();
    // `userSignIn` while a scope is open, else `background`.
    static KeychainAccess currentAccess();
};

// Asks the desktop to unlock the default keyring with its own prompt. Runs on a thread
// of its own, never the caller's; a prompt nobody answers is abandoned after the
// timeout below. True when the keyring is unlocked afterwards.
using KeychainUnlocker = std::function<bool()>;
// Replaces the prompt (the test buses run no prompter); an empty function restores it.
void setKeychainUnlocker(KeychainUnlocker unlocker);
// How long the user has to answer the prompt. The default is 2 minutes.
void setKeychainUnlockTimeout(std::chrono::milliseconds timeout);

} // namespace tavi
