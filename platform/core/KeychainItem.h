#pragma once

#include <QString>

namespace tavi {

// What a keychain read found. Only `missing` means the item is not there: a locked or
// unreachable keyring says nothing about it, so a caller keeps what it had.
enum class KeychainStatus {
    found,       // `value` holds the item
    missing,     // no such item, or one whose bytes are not text
    locked,      // the item is there but its keyring is locked
    unavailable, // no keyring answered in time
};

struct KeychainItem {
    KeychainStatus status = KeychainStatus::unavailable;
    QString value;

    bool operator==(const KeychainItem &) const = default;
};

} // namespace tavi
