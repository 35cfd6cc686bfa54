#include "platform/desktop/GlobalHotKey.h"

namespace tavi::desktop {

GlobalHotKey::GlobalHotKey(GlobalHotKeyBackend &backend, quint32 hotKeyID, QObject *parent)
    : QObject(parent),
      m_backend(backend),
      m_hotKeyID(hotKeyID)
{
}

GlobalHotKey::~GlobalHotKey() = default;

void GlobalHotKey::registerHotKey(HotKeyChord chord)
{
    const bool wasActive = isActive();
    // The new claim comes first and the old one goes after: re-registering the same
    // chord then never lets go of the desktop's grab, where another program could take
    // it, and a changed chord is never a moment without a shortcut.
    std::unique_ptr<HotKeyRegistration> replacement = m_backend.registerChord(chord);
    connect(replacement.get(), &HotKeyRegistration::pressed, this, &GlobalHotKey::pressed);
    connect(replacement.get(), &HotKeyRegistration::activeChanged, this, &GlobalHotKey::activeChanged);
    m_registration = std::move(replacement);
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

#include "moc_GlobalHotKey.cpp"
