#include "platform/desktop/GlobalHotKey.h"

namespace tavi::desktop {

GlobalHotKey::GlobalHotKey(GlobalHotKeyBackend &backend, quint32 hotKeyID, QObject *parent)
    : QObject(parent), m_backend(backend), m_hotKeyID(hotKeyID)
{
}

GlobalHotKey::~GlobalHotKey() = default;

void GlobalHotKey::registerHotKey(HotKeyChord chord)
{
    const bool wasActive = isActive();
    m_registration.reset();
    m_registration = m_backend.registerChord(chord);
    connect(m_registration.get(), &HotKeyRegistration::pressed, this, &GlobalHotKey::pressed);
    connect(m_registration.get(), &HotKeyRegistration::activeChanged, this, &GlobalHotKey::activeChanged);
    if (isActive() != wasActive)
        Q_EMIT activeChanged(isActive());
}

void GlobalHotKey::unregister()
{
    const bool wasActive = isActive();
    m_registration.reset();
    if (wasActive)
        Q_EMIT activeChanged(false);
}

bool GlobalHotKey::isActive() const
{
    return m_registration && m_registration->isActive();
}

quint32 GlobalHotKey::carbonModifiers(Qt::KeyboardModifiers modifiers)
{
    quint32 mask = 0;
    if (modifiers.testFlag(Qt::ControlModifier))
        mask |= HotKeyChord::commandModifier;
    if (modifiers.testFlag(Qt::ShiftModifier))
        mask |= HotKeyChord::shiftModifier;
    if (modifiers.testFlag(Qt::AltModifier))
        mask |= HotKeyChord::optionModifier;
    if (modifiers.testFlag(Qt::MetaModifier))
        mask |= HotKeyChord::controlModifier;
    return mask;
}

} // namespace tavi::desktop
