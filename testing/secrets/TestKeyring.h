#pragma once

#include <QString>

namespace tavi::testing {

// Looks at the test's own keyring from outside the code under test.

// Items of the app (service = the app id) under that account name, locked or not;
// nothing is unlocked to count them.
int keyringItemCount(const QString &account);

// Locks the default collection. Only unlockDefaultKeyring() opens it again, so a test
// that locks unlocks before it ends.
bool lockDefaultKeyring();

// Unlocks the default collection with the harness's keyring password, as a user answering
// the desktop's unlock prompt would. The test buses run no prompter, so this goes through
// the keyring daemon's own password call.
bool unlockDefaultKeyring();

// Whether the default collection is locked right now.
bool defaultKeyringLocked();

} // namespace tavi::testing
