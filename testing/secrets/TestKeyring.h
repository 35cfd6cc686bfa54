#pragma once

#include <QString>

namespace tavi::testing {

// Looks at the test's own keyring from outside the code under test.

// Items of the app (service = the app id) under that account name, locked or not;
// nothing is unlocked to count them.
int keyringItemCount(const QString &account);

// Locks the default collection. Nothing in a test can unlock it again (that needs a
// prompt), so lock only in the last test of a process.
bool lockDefaultKeyring();

} // namespace tavi::testing
