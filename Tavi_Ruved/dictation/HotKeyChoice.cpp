/*
 * Converts hot-key choices between their stored key:mask text and the names shown to the user.
 * fromStoredValue parses stored text with a strict digit check. Display text comes from two tables
 * built once: modifier bits to labels in a fixed order, and key codes to labels, with unknown
 * codes shown by number. Every display method starts from namesFor, so modifiers appear in the
 * list's order, never the mask's.
 */
#include "Tavi_Ruved/dictation/HotKeyChoice.h"

#include <QHash>

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

// Pairs one modifier bit with its label; the position in the list is the position in every
// display.
struct ModifierName {
    quint32 bit;
    QString name;
};

// One list serves the full and the short names: the Linux key caps are already short.
const QList<ModifierName> &modifierNames()
{
    static const QList<ModifierName> names{
        {HotKeyChoice::commandModifier, u"Ctrl"_s},
        {HotKeyChoice::shiftModifier, u"Shift"_s},
        {HotKeyChoice::controlModifier, u"Super"_s},
        {HotKeyChoice::optionModifier, u"Alt"_s},
    };
    return names;
}

// Walks the list, not the mask, so shift|command still gives Ctrl, Shift. Any bit outside the four
// listed is left out.
QStringList namesFor(quint32 mask)
{
    QStringList result;
    for (const ModifierName &modifier : modifierNames()) {
        if (mask & modifier.bit)
            result.append(modifier.name);
    }
    return result;
}

const QHash<quint32, QString> &keyNames()
{
    static const QHash<quint32, QString> names = [] {
        QHash<quint32, QString> n;
        // Pairs the i-th character of labels with the i-th code, so each label string must hold
        // exactly one character per code. The first call gives code 0 the label A.
        const auto add = [&n](QStringView labels, std::initializer_list<quint32> codes) {
            qsizetype i = 0;
            for (quint32 code : codes)
                n.insert(code, labels.mid(i++, 1).toString());
        };
        add(u"ASDFHGZXCV", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
        add(u"BQWERYT", {11, 12, 13, 14, 15, 16, 17});
        add(u"OUIPLJKNM", {31, 32, 34, 35, 37, 38, 40, 45, 46});
        add(u"1234659780", {18, 19, 20, 21, 22, 23, 25, 26, 28, 29});
        n.insert(36, u"Return"_s);
        n.insert(48, u"Tab"_s);
        n.insert(49, u"Space"_s);
        // Named as a PC keyboard labels them: code 51 is the key left of the
        // letters' erase, code 117 the one that erases forward.
        n.insert(51, u"Backspace"_s);
        n.insert(117, u"Delete"_s);
        n.insert(53, u"Esc"_s);
        n.insert(114, u"Insert"_s);
        n.insert(115, u"Home"_s);
        n.insert(119, u"End"_s);
        n.insert(116, u"Page Up"_s);
        n.insert(121, u"Page Down"_s);
        n.insert(71, u"Clear"_s);
        const std::pair<quint32, QString> punctuation[] = {
            {27, u"-"_s}, {24, u"="_s}, {33, u"["_s}, {30, u"]"_s}, {42, u"\\"_s}, {41, u";"_s},
            {39, u"'"_s}, {43, u","_s}, {47, u"."_s}, {44, u"/"_s}, {50, u"`"_s},
        };
        for (const auto &[code, label] : punctuation)
            n.insert(code, label);
        const quint32 keypadDigits[] = {82, 83, 84, 85, 86, 87, 88, 89, 91, 92};
        // The array position is the digit here, and below the position plus one is the
        // function-key number, so both arrays must keep their order.
        for (int i = 0; i < 10; ++i)
            n.insert(keypadDigits[i], u"Keypad "_s + QString::number(i));
        const std::pair<quint32, QString> keypad[] = {
            {67, u"Keypad *"_s}, {69, u"Keypad +"_s}, {78, u"Keypad -"_s}, {75, u"Keypad /"_s},
            {65, u"Keypad ."_s}, {81, u"Keypad ="_s}, {76, u"Enter"_s},
        };
        for (const auto &[code, label] : keypad)
            n.insert(code, label);
        const quint32 functionKeys[] = {122, 120, 99,  118, 96,  97,  98, 100, 101, 109,
                                        103, 111, 105, 107, 113, 106, 64, 79,  80,  90};
        for (int i = 0; i < 20; ++i)
            n.insert(functionKeys[i], u"F"_s + QString::number(i + 1));
        n.insert(123, u"←"_s);
        n.insert(124, u"→"_s);
        n.insert(125, u"↓"_s);
        n.insert(126, u"↑"_s);
        return n;
    }();
    return names;
}

std::optional<quint32> parseUInt32(QStringView piece)
{
    // toULongLong also takes a sign or blanks; the stored form is plain digits only.
    for (QChar c : piece) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    bool ok = false;
    const qulonglong value = piece.toULongLong(&ok);
    // Too many digits overflow toULongLong and clear ok. A value that fits 64 but not 32 bits,
    // such as 4294967296, is cut off by the bound instead.
    if (!ok || value > 0xFFFFFFFFull)
        return std::nullopt;
    return quint32(value);
}

} // namespace

// A preset such as optionSpace is written as numbers too, so the preset names are read but never
// written back.
QString HotKeyChoice::storedValue() const
{
    return QString::number(keyCode) + u':' + QString::number(carbonModifiers);
}

std::optional<HotKeyChoice> HotKeyChoice::fromStoredValue(QStringView text)
{
    // Preset names are checked first, since they contain no ':' and would fail the numeric form.
    if (text == u"commandShiftSpace")
        return commandShiftSpace();
    if (text == u"optionSpace")
        return optionSpace();
    if (text == u"controlSpace")
        return controlSpace();
    // SkipEmptyParts drops empty pieces, so "49::768" still gives two pieces and is read, while
    // "49:" gives one and is refused.
    const QList<QStringView> pieces = text.split(u':', Qt::SkipEmptyParts);
    if (pieces.size() != 2)
        return std::nullopt;
    const std::optional<quint32> key = parseUInt32(pieces[0]);
    const std::optional<quint32> modifiers = parseUInt32(pieces[1]);
    if (!key || !modifiers)
        return std::nullopt;
    return HotKeyChoice{*key, *modifiers};
}

QString HotKeyChoice::shortcutKeyName(quint32 keyCode)
{
    const auto it = keyNames().constFind(keyCode);
    if (it != keyNames().cend())
        return *it;
    // An unnamed code still shows, for example code 200 as "Key 200".
    return u"Key "_s + QString::number(keyCode);
}

QString HotKeyChoice::shortcutModifierSymbols() const
{
    return namesFor(carbonModifiers).join(u'+');
}

QStringList HotKeyChoice::shortcutModifierNames() const
{
    return namesFor(carbonModifiers);
}

QStringList HotKeyChoice::shortcutModifierShortNames() const
{
    return namesFor(carbonModifiers);
}

QString HotKeyChoice::shortcutDisplayText() const
{
    QStringList parts = shortcutModifierShortNames();
    // The key's name is appended only for a real key, so a modifier-only chord shows just its
    // modifiers.
    if (!isModifierOnly())
        parts.append(shortcutKeyName(keyCode));
    return parts.join(u" + "_s);
}

QString HotKeyChoice::shortcutDisplayParts() const
{
    const QString modifiers = shortcutModifierNames().join(u' ');
    if (isModifierOnly())
        return modifiers;
    // Without modifiers the key stands alone, with no leading blank.
    if (modifiers.isEmpty())
        return shortcutKeyName(keyCode);
    return modifiers + u' ' + shortcutKeyName(keyCode);
}

} // namespace tavi
