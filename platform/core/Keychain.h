#pragma once

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <optional>

namespace tavi {

// Short strings kept as the app's items in the desktop's Secret Service, one item per
// key name (attributes: service = the app id, account = the key name). Every call
// runs on one worker thread in the order the calls were made, so two operations on
// one key never interleave and the UI thread never waits on the keyring.
//
// A keyring that is locked, missing or too slow looks like a missing item to the
// reader, and the writers report false; nothing is ever kept in a plain file instead.

// The stored string, or nothing (missing item, locked or absent keyring, bytes that
// are not UTF-8). Which of these it was is logged.
QCoro::Task<std::optional<QString>> keychainRead(QString key);

// Replaces the item in one step, so a failed write leaves the previous value intact.
// Returns whether the new value was stored.
QCoro::Task<bool> keychainSave(QString value, QString key);

// Returns whether the keyring answered; deleting a missing item succeeds.
QCoro::Task<bool> keychainDelete(QString key);

// How long one keyring call may take before it is abandoned (a locked keyring can
// wait on an unlock prompt nobody sees). The default is 10 s.
void setKeychainTimeout(std::chrono::milliseconds timeout);

} // namespace tavi
