#pragma once

#include "platform/core/KeychainItem.h"

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <optional>

namespace tavi {

// Short strings kept as the app's items in the desktop's Secret Service, one item per
// key name (attributes: service = the app id, account = the key name). The calls run
// on one thread of their own that owns its GLib context, so the UI thread never waits
// on the keyring and a keyring that restarts is reconnected to. Calls on one key run
// in the order they were made and never interleave; calls on different keys do not
// wait for each other. Each call has its own deadline from when it starts.
//
// A locked keyring is never unlocked: that would raise a prompt nobody may answer.
// Nothing is ever kept in a plain file instead.

// The item, or why there is none. Which it was is logged.
QCoro::Task<KeychainItem> keychainReadItem(QString key);

// The stored string, or nothing (missing item, locked or absent keyring, bytes that
// are not UTF-8); keychainReadItem() tells these apart.
QCoro::Task<std::optional<QString>> keychainRead(QString key);

// Replaces the item in one step, so a failed write leaves the previous value intact.
// Returns whether the new value was stored; a locked keyring fails at once.
QCoro::Task<bool> keychainSave(QString value, QString key);
// The same, answering `found` when stored, else why not (`locked` or `unavailable`).
QCoro::Task<KeychainItem> keychainSaveItem(QString value, QString key);

// Returns whether the item is gone: deleting a missing item succeeds, and an item a
// locked keyring hides is not deleted (false).
QCoro::Task<bool> keychainDelete(QString key);

// The same three calls for callers whose contract is synchronous. They wait on the
// keychain's own thread (bounded by the timeout below), never on the caller's event
// loop. Save answers `found` when stored; delete answers `found` when an item was
// removed, `missing` when there was none and `locked` when a lock kept it.
KeychainItem keychainReadItemBlocking(const QString &key);
KeychainItem keychainSaveBlocking(const QString &value, const QString &key);
KeychainItem keychainDeleteBlocking(const QString &key);

// Waits until every save and delete made so far has ended (stored, refused or timed
// out), at most `timeout`; true when none is left. Quitting calls it, so that a
// sign-in or a sign-out just before is not lost with the process.
bool keychainWaitForPendingWrites(std::chrono::milliseconds timeout);

// How long one keyring call may take before it is abandoned (a locked keyring can
// wait on an unlock prompt nobody sees). The default is 10 s.
void setKeychainTimeout(std::chrono::milliseconds timeout);

} // namespace tavi
