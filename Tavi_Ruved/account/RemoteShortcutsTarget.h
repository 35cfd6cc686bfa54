#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

namespace tavi {

// The dictation controller as a sign-in sees it: the shortcuts fetched from the cloud
// are applied only when the user changed neither shortcut while they were fetched.
class RemoteShortcutsTarget {
public:
    RemoteShortcutsTarget() = default;
    Q_DISABLE_COPY_MOVE(RemoteShortcutsTarget)
    virtual ~RemoteShortcutsTarget() = default;

    // Grows each time the user changes a shortcut locally.
    virtual qint64 shortcutRevision() const = 0;
    // An absent text leaves its shortcut as it is.
    virtual void applyRemoteShortcuts(std::optional<QString> globalShortcut,
                                      std::optional<QString> instructionShortcut) = 0;
};

} // namespace tavi
