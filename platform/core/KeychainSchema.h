#pragma once

// Private to the sources that speak to the keyring: GLib's headers use `signals` as an
// identifier, so they come before any Qt header, and no Qt-facing header includes this one.
#include <libsecret/secret.h>

namespace tavi {

// Every keychain item this project writes, whichever library writes it. Items are matched
// by their attributes alone (DONT_MATCH_NAME), whatever schema name they were stored under.
const SecretSchema *keychainItemSchema();

} // namespace tavi
