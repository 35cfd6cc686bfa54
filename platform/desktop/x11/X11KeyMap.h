#pragma once

#include <QtGlobal>

#include <optional>

namespace tavi::desktop::x11keys {

// The X key symbol of a key named by its macOS virtual key code (the stored shortcut
// encoding), by the key's meaning on a US layout: 49 is Space, 0 is A. Nothing for
// codes without a counterpart (the Fn key, unused codes).
std::optional<quint32> keysymForMacKeyCode(quint32 macKeyCode);

// The Carbon modifier bit a modifier key stands for, with the desktop's mapping
// (Ctrl is Command, Super is Control, Alt is Option); 0 for any other key.
quint32 carbonModifierForKeysym(quint32 keysym);

} // namespace tavi::desktop::x11keys
