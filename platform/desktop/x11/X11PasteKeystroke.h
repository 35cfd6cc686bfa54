#pragma once

#include <QString>
#include <QStringList>

namespace tavi {
class SettingsStore;
}

namespace tavi::desktop {

class X11Connection;

// The synthetic paste keystroke: Ctrl+V, or Ctrl+Shift+V when the focused window is a
// terminal (recognised by its WM_CLASS). Modifier keys the user is still holding (the
// shortcut that ended the dictation) are released first, or Ctrl+V would arrive as,
// say, Ctrl+Alt+V and paste nothing. They are not pressed again afterwards: a key the
// user let go of meanwhile would then stay down.
class X11PasteKeystroke {
public:
    enum class Chord { controlV, controlShiftV };

    // The list of terminal window classes, one per entry, matched against both names of
    // a window's WM_CLASS without regard to case.
    static const QString terminalClassesKey;
    static QStringList defaultTerminalClasses();
    // The stored list, or the default when none (or nonsense) is stored. No settings:
    // the default.
    static QStringList terminalClasses(const SettingsStore *settings);
    static bool isTerminal(const QStringList &windowClass, const QStringList &terminalClasses);

    // `connection` may be null (no X server): nothing can be posted then. It must
    // outlive this object.
    explicit X11PasteKeystroke(X11Connection *connection);

    bool canPost() const;
    // Posts the chord and waits until the server has taken it. False when it could not.
    bool post(Chord chord);

private:
    X11Connection *m_connection;
};

} // namespace tavi::desktop
