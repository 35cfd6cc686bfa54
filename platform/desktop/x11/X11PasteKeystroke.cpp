/*
 * Builds and sends the synthetic paste keystroke through X11Connection's XTest calls, choosing
 * Ctrl+V or Ctrl+Shift+V from the caller's Chord. The terminal class list comes from settings, or
 * the built-in defaults, and isTerminal matches it against both names of a WM_CLASS. post first
 * releases any modifiers the user still holds, then presses and releases the chord, and then waits
 * for the server to process it.
 */
#include "platform/desktop/x11/X11PasteKeystroke.h"

#include "platform/core/SettingsStore.h"
#include "platform/desktop/x11/X11Connection.h"

#include <X11/keysym.h>

namespace tavi::desktop {

using namespace Qt::StringLiterals;

const QString X11PasteKeystroke::terminalClassesKey = u"tavi.linux.terminalWindowClasses"_s;

QStringList X11PasteKeystroke::defaultTerminalClasses()
{
    return {
        u"xterm"_s,
        u"uxterm"_s,
        u"urxvt"_s,
        u"rxvt"_s,
        u"konsole"_s,
        u"gnome-terminal-server"_s,
        u"gnome-terminal"_s,
        u"org.gnome.Console"_s,
        u"kgx"_s,
        u"org.gnome.Ptyxis"_s,
        u"xfce4-terminal"_s,
        u"mate-terminal"_s,
        u"lxterminal"_s,
        u"qterminal"_s,
        u"terminator"_s,
        u"tilix"_s,
        u"alacritty"_s,
        u"kitty"_s,
        u"wezterm"_s,
        u"org.wezfurlong.wezterm"_s,
        u"foot"_s,
        u"st"_s,
        u"st-256color"_s,
        u"terminology"_s,
        u"guake"_s,
        u"tilda"_s,
        u"yakuake"_s,
        u"sakura"_s,
        u"cool-retro-term"_s,
        u"com.mitchellh.ghostty"_s,
        u"eterm"_s,
    };
}

// Entries are trimmed and blanks dropped. A stored list that is empty, or holds only blanks,
// yields no classes, so no window counts as a terminal.
QStringList X11PasteKeystroke::terminalClasses(const SettingsStore *settings)
{
    if (!settings)
        return defaultTerminalClasses();
    const std::optional<QStringList> stored = settings->stringListValue(terminalClassesKey);
    if (!stored)
        return defaultTerminalClasses();
    QStringList classes;
    for (const QString &entry : *stored) {
        if (!entry.trimmed().isEmpty())
            classes.append(entry.trimmed());
    }
    return classes;
}

bool X11PasteKeystroke::isTerminal(const QStringList &windowClass, const QStringList &terminalClasses)
{
    for (const QString &name : windowClass) {
        if (terminalClasses.contains(name, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

X11PasteKeystroke::X11PasteKeystroke(X11Connection *connection) : m_connection(connection)
{
}

bool X11PasteKeystroke::canPost() const
{
    return m_connection && m_connection->hasXTest();
}

bool X11PasteKeystroke::post(Chord chord)
{
    if (!canPost())
        return false;
    // value(0) yields key code 0 when the key symbol is on no key, and 0 then means the key is
    // missing.
    const quint8 control = m_connection->keycodesForKeysym(XK_Control_L).value(0);
    const quint8 shift = m_connection->keycodesForKeysym(XK_Shift_L).value(0);
    const quint8 v = m_connection->keycodesForKeysym(XK_v).value(0);
    if (control == 0 || v == 0 || (chord == Chord::controlShiftV && shift == 0))
        return false;

    // Only held keys bound to Shift, Control or Mod1-Mod5 are released; Lock keys stay as they
    // are.
    const QList<quint8> modifiers = m_connection->modifierKeycodes();
    for (quint8 keycode : m_connection->pressedKeycodes()) {
        if (modifiers.contains(keycode))
            m_connection->fakeKey(keycode, false);
    }

    // Each press is sent only while the previous ones succeeded, so after a failure nothing
    // further is pressed.
    bool posted = m_connection->fakeKey(control, true);
    if (chord == Chord::controlShiftV)
        posted = posted && m_connection->fakeKey(shift, true);
    posted = posted && m_connection->fakeKey(v, true) && m_connection->fakeKey(v, false);
    // Whatever happened above, nothing we pressed may stay down.
    if (chord == Chord::controlShiftV)
        m_connection->fakeKey(shift, false);
    m_connection->fakeKey(control, false);
    // sync runs first, so it is called even when a press failed, and both must succeed for true.
    return m_connection->sync() && posted;
}

} // namespace tavi::desktop
