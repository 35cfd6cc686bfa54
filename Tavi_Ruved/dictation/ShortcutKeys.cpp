/*
 * Turns a key pressed in the app's windows into a stored key code and modifier mask, and renders
 * stored shortcuts as key-cap text. role() first filters out modifiers and keys that cannot stand
 * in a shortcut. Three static tables, built once on first use and only read after that, then drive
 * the lookup in order: keypad codes when the keypad flag is set, then codes by the key's meaning,
 * then codes by physical position taken from the native scan code.
 */
#include "Tavi_Ruved/dictation/ShortcutKeys.h"

#include "platform/desktop/GlobalHotKey.h"

#include <QHash>
#include <QKeyEvent>
#include <QSet>

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

// Qt keys (as their meaning) to stored key codes, a US keyboard's key positions.
const QHash<int, quint32> &keyCodesByMeaning()
{
    // An immediately invoked lambda builds the table on the first call, and later calls return the
    // same instance.
    static const QHash<int, quint32> table = [] {
        QHash<int, quint32> t;
        const quint32 letters[] = {0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                   45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
        // Qt::Key_A through Key_Z are consecutive values, so index i pairs the i-th letter with
        // letters[i]. The same holds for the digits and for Key_F1 through Key_F20 below.
        for (int i = 0; i < 26; ++i)
            t.insert(Qt::Key_A + i, letters[i]);
        const quint32 digits[] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
        for (int i = 0; i < 10; ++i)
            t.insert(Qt::Key_0 + i, digits[i]);
        // The shifted symbols of the US layout are their keys with Shift held.
        const std::pair<int, quint32> symbols[] = {
            {Qt::Key_Exclam, 18},       {Qt::Key_At, 19},          {Qt::Key_NumberSign, 20},  {Qt::Key_Dollar, 21},
            {Qt::Key_Percent, 23},      {Qt::Key_AsciiCircum, 22}, {Qt::Key_Ampersand, 26},   {Qt::Key_Asterisk, 28},
            {Qt::Key_ParenLeft, 25},    {Qt::Key_ParenRight, 29},  {Qt::Key_Minus, 27},       {Qt::Key_Underscore, 27},
            {Qt::Key_Equal, 24},        {Qt::Key_Plus, 24},        {Qt::Key_BracketLeft, 33}, {Qt::Key_BraceLeft, 33},
            {Qt::Key_BracketRight, 30}, {Qt::Key_BraceRight, 30},  {Qt::Key_Backslash, 42},   {Qt::Key_Bar, 42},
            {Qt::Key_Semicolon, 41},    {Qt::Key_Colon, 41},       {Qt::Key_Apostrophe, 39},  {Qt::Key_QuoteDbl, 39},
            {Qt::Key_Comma, 43},        {Qt::Key_Less, 43},        {Qt::Key_Period, 47},      {Qt::Key_Greater, 47},
            {Qt::Key_Slash, 44},        {Qt::Key_Question, 44},    {Qt::Key_QuoteLeft, 50},   {Qt::Key_AsciiTilde, 50},
            {Qt::Key_Return, 36},       {Qt::Key_Enter, 76},       {Qt::Key_Tab, 48},         {Qt::Key_Backtab, 48},
            {Qt::Key_Space, 49},        {Qt::Key_Backspace, 51},   {Qt::Key_Escape, 53},      {Qt::Key_Delete, 117},
            {Qt::Key_Insert, 114},      {Qt::Key_Home, 115},       {Qt::Key_End, 119},        {Qt::Key_PageUp, 116},
            {Qt::Key_PageDown, 121},    {Qt::Key_Left, 123},       {Qt::Key_Right, 124},      {Qt::Key_Down, 125},
            {Qt::Key_Up, 126},          {Qt::Key_Clear, 71},
        };
        // Shifted and unshifted symbols share one code. Key_Exclam and Key_1 both map to 18, so a
        // press reported as Key_Exclam is stored as that key with the held modifiers.
        for (const auto &[key, code] : symbols)
            t.insert(key, code);
        // Only F1 to F20 are mapped. A higher function key falls through to the position lookup,
        // which has no entry for it either.
        const quint32 functionKeys[] = {122, 120, 99,  118, 96,  97,  98, 100, 101, 109,
                                        103, 111, 105, 107, 113, 106, 64, 79,  80,  90};
        for (int i = 0; i < 20; ++i)
            t.insert(Qt::Key_F1 + i, functionKeys[i]);
        return t;
    }();
    return table;
}

// Keys of the numeric keypad, which have codes of their own.
const QHash<int, quint32> &keypadKeyCodes()
{
    // This table is consulted only when the event carries Qt::KeypadModifier, so a keypad digit
    // gets its own code. Key_5 gives 87 here but 23 from keyCodesByMeaning.
    static const QHash<int, quint32> table = [] {
        QHash<int, quint32> t;
        const quint32 digits[] = {82, 83, 84, 85, 86, 87, 88, 89, 91, 92};
        for (int i = 0; i < 10; ++i)
            t.insert(Qt::Key_0 + i, digits[i]);
        t.insert(Qt::Key_Asterisk, 67);
        t.insert(Qt::Key_Plus, 69);
        t.insert(Qt::Key_Minus, 78);
        t.insert(Qt::Key_Slash, 75);
        t.insert(Qt::Key_Period, 65);
        // Period and Comma share one code, so the keypad's decimal key stores the same code
        // whichever character the layout gives it.
        t.insert(Qt::Key_Comma, 65);
        t.insert(Qt::Key_Equal, 81);
        t.insert(Qt::Key_Enter, 76);
        return t;
    }();
    return table;
}

// Linux input key codes (the X key code less 8) of the US layout's character keys, for a
// layout whose letters Qt reports as keys of another script.
const QHash<quint32, quint32> &keyCodesByPosition()
{
    // Entries are keyed by the scan code with xKeyCodeOffset already taken off, not by Qt key.
    static const QHash<quint32, quint32> table = [] {
        QHash<quint32, quint32> t;
        const std::pair<quint32, quint32> keys[] = {
            {2, 18},  {3, 19},  {4, 20},  {5, 21},  {6, 23},  {7, 22},  {8, 26},  {9, 28},  {10, 25}, {11, 29},
            {12, 27}, {13, 24}, {16, 12}, {17, 13}, {18, 14}, {19, 15}, {20, 17}, {21, 16}, {22, 32}, {23, 34},
            {24, 31}, {25, 35}, {26, 33}, {27, 30}, {30, 0},  {31, 1},  {32, 2},  {33, 3},  {34, 5},  {35, 4},
            {36, 38}, {37, 40}, {38, 37}, {39, 41}, {40, 39}, {41, 50}, {43, 42}, {44, 6},  {45, 7},  {46, 8},
            {47, 9},  {48, 11}, {49, 45}, {50, 46}, {51, 43}, {52, 47}, {53, 44},
        };
        for (const auto &[position, code] : keys)
            t.insert(position, code);
        return t;
    }();
    return table;
}

// This offset is subtracted from the native scan code before the position lookup.
constexpr quint32 xKeyCodeOffset = 8;

bool isDeadOrComposeKey(int key)
{
    // The dead keys are one range starting at Key_Dead_Grave. The compose, code-input, candidate
    // and mode-switch keys are listed singly, and role() ignores every key that matches.
    return (key >= Qt::Key_Dead_Grave && key <= 0x0100129f) || key == Qt::Key_Multi_key || key == Qt::Key_Codeinput ||
           key == Qt::Key_SingleCandidate || key == Qt::Key_MultipleCandidate || key == Qt::Key_PreviousCandidate ||
           key == Qt::Key_Mode_switch;
}

} // namespace

ShortcutKeys::Role ShortcutKeys::role(int qtKey)
{
    // Modifiers are tested first, so Ctrl or Super never reaches the key lookup.
    if (modifierBit(qtKey) != 0)
        return Role::modifier;
    switch (qtKey) {
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock:
    case Qt::Key_AltGr:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_Direction_L:
    case Qt::Key_Direction_R: return Role::ignored;
    default: break;
    }
    return isDeadOrComposeKey(qtKey) ? Role::ignored : Role::key;
}

quint32 ShortcutKeys::modifierBit(int qtKey)
{
    switch (qtKey) {
    // Qt's Control maps to commandModifier and Meta/Super map to controlModifier, so Qt's names
    // and the stored bit names are crossed. Alt becomes optionModifier.
    case Qt::Key_Control: return HotKeyChoice::commandModifier;
    case Qt::Key_Shift: return HotKeyChoice::shiftModifier;
    case Qt::Key_Alt: return HotKeyChoice::optionModifier;
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R: return HotKeyChoice::controlModifier;
    default: return 0;
    }
}

quint32 ShortcutKeys::carbonModifiers(Qt::KeyboardModifiers modifiers)
{
    // Delegating to GlobalHotKey means the editor and the hot-key registration compute the mask
    // the same way.
    return desktop::GlobalHotKey::carbonModifiers(modifiers);
}

std::optional<quint32> ShortcutKeys::macKeyCode(int qtKey, Qt::KeyboardModifiers modifiers, quint32 nativeScanCode)
{
    // Modifiers and ignored keys yield nothing, so a bare Ctrl press never becomes a stored key
    // code.
    if (role(qtKey) != Role::key)
        return std::nullopt;
    if (modifiers.testFlag(Qt::KeypadModifier)) {
        const auto keypad = keypadKeyCodes().constFind(qtKey);
        if (keypad != keypadKeyCodes().cend())
            return *keypad;
    }
    // Meaning wins over position. Key_A gives 0 whatever its scan code.
    const auto byMeaning = keyCodesByMeaning().constFind(qtKey);
    if (byMeaning != keyCodesByMeaning().cend())
        return *byMeaning;
    // The guard keeps an unknown scan code of 0 from wrapping in the unsigned subtraction.
    // Example: a letter of another script on scan code 38 becomes position 30, which gives 0, the
    // code Key_A gets.
    if (nativeScanCode > xKeyCodeOffset) {
        const auto byPosition = keyCodesByPosition().constFind(nativeScanCode - xKeyCodeOffset);
        if (byPosition != keyCodesByPosition().cend())
            return *byPosition;
    }
    // Keys in none of the tables, and scan codes with no position entry, end here with no code.
    return std::nullopt;
}

std::optional<quint32> ShortcutKeys::macKeyCode(const QKeyEvent &event)
{
    return macKeyCode(event.key(), event.modifiers(), event.nativeScanCode());
}

bool ShortcutKeys::isLetterOrDigit(quint32 keyCode)
{
    // The set is built from keyCodesByMeaning's letter and digit entries: 26 plus 10 distinct
    // codes, 36 in all.
    static const QSet<quint32> codes = [] {
        QSet<quint32> s;
        for (int i = 0; i < 26; ++i)
            s.insert(keyCodesByMeaning().value(Qt::Key_A + i));
        for (int i = 0; i < 10; ++i)
            s.insert(keyCodesByMeaning().value(Qt::Key_0 + i));
        return s;
    }();
    // Keypad digit codes are outside the set, so a keypad digit does not count as a letter or
    // digit.
    return codes.contains(keyCode);
}

QString ShortcutKeys::keyCapText(const HotKeyChoice &choice)
{
    QStringList parts = choice.shortcutModifierShortNames();
    // A modifier-only chord adds no key name, so it shows only its modifiers.
    if (!choice.isModifierOnly())
        parts.append(HotKeyChoice::shortcutKeyName(choice.keyCode));
    return parts.join(u'+');
}

QString ShortcutKeys::heldModifiersText(quint32 carbonModifiers)
{
    // A choice with modifierOnlyKeyCode is built only to reuse its modifier symbols, and no key is
    // implied.
    return HotKeyChoice{HotKeyChoice::modifierOnlyKeyCode, carbonModifiers}.shortcutModifierSymbols();
}

} // namespace tavi
