#pragma once

#include "platform/desktop/GlobalHotKeyBackend.h"
#include "platform/desktop/HotKeyChord.h"
#include "platform/desktop/HotKeyRegistration.h"

#include <QObject>

#include <memory>

namespace tavi::desktop {

// One of the app's shortcuts (dictation, instructions), re-registered whenever its
// setting changes. The backend must outlive it.
class GlobalHotKey : public QObject {
    Q_OBJECT
public:
    GlobalHotKey(GlobalHotKeyBackend &backend, quint32 hotKeyID, QObject *parent = nullptr);
    ~GlobalHotKey() override;

    quint32 hotKeyID() const { return m_hotKeyID; }

    // Replaces whatever was registered, so registering the same chord twice still
    // leaves one claim.
    void registerHotKey(HotKeyChord chord);
    // Safe when nothing is registered. Connections to pressed() survive it.
    void unregister();

    bool isRegistered() const { return m_registration != nullptr; }
    bool isActive() const;

    // Qt's modifiers as the stored mask: Ctrl is Command and Meta (Super) is Control,
    // as Qt itself maps them on macOS. Other modifiers (keypad, group switch) are dropped.
    static quint32 carbonModifiers(Qt::KeyboardModifiers modifiers);

Q_SIGNALS:
    void pressed();
    void activeChanged(bool active);

private:
    GlobalHotKeyBackend &m_backend;
    quint32 m_hotKeyID;
    std::unique_ptr<HotKeyRegistration> m_registration;
};

} // namespace tavi::desktop
