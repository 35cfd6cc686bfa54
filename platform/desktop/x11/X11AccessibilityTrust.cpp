#include "platform/desktop/x11/X11AccessibilityTrust.h"

#include "platform/desktop/x11/X11Connection.h"

namespace tavi::desktop {

using namespace Qt::StringLiterals;

X11AccessibilityTrust::X11AccessibilityTrust(X11Connection *connection, MessageHandler showMessage,
                                             const QProcessEnvironment &environment)
    : m_connection(connection), m_showMessage(std::move(showMessage)), m_wayland(isWaylandSession(environment))
{
}

bool X11AccessibilityTrust::isTrusted() const
{
    return untrustedReason().isEmpty();
}

void X11AccessibilityTrust::showTrustPrompt()
{
    const QString reason = untrustedReason();
    if (!reason.isEmpty() && m_showMessage)
        m_showMessage(reason);
}

QString X11AccessibilityTrust::untrustedReason() const
{
    if (m_wayland || !m_connection || !m_connection->isConnected())
        return u"Pasting into other apps needs an X11 session."_s;
    if (!m_connection->hasXTest())
        return u"Pasting into other apps needs the X server's XTEST extension, which this X server does not offer."_s;
    return {};
}

bool X11AccessibilityTrust::isWaylandSession(const QProcessEnvironment &environment)
{
    return environment.value(u"XDG_SESSION_TYPE"_s).compare(u"wayland", Qt::CaseInsensitive) == 0
           || !environment.value(u"WAYLAND_DISPLAY"_s).isEmpty();
}

} // namespace tavi::desktop
