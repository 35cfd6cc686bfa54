#include "platform/desktop/x11/X11AccessibilityTrust.h"

#include "platform/desktop/x11/X11Connection.h"

namespace tavi::desktop {

using namespace Qt::StringLiterals;

const QString X11AccessibilityTrust::trustedExplanation =
    u"Pasting into other apps works in this session: Tavi Voviz sends Ctrl+V to the app you were using "
    u"through the X server's XTEST extension. There is nothing to enable."_s;
const QString X11AccessibilityTrust::waylandExplanation =
    u"Pasting into other apps needs an X11 session. Tavi Voviz pastes by sending Ctrl+V to the app you were "
    u"using, and a Wayland session does not let one program send keystrokes to another's windows. "
    u"Choose an X11 (Xorg) session at the login screen to paste with Tavi Voviz."_s;
const QString X11AccessibilityTrust::noXTestExplanation =
    u"Pasting into other apps needs the X server's XTEST extension, which this X server does not offer. "
    u"Tavi Voviz pastes by sending Ctrl+V to the app you were using through XTEST; start the X server "
    u"with the extension enabled (Xorg enables it unless told otherwise)."_s;

X11AccessibilityTrust::X11AccessibilityTrust(X11Connection *connection, MessageHandler showMessage,
                                             const QProcessEnvironment &environment)
    : m_connection(connection),
      m_showMessage(std::move(showMessage)),
      m_wayland(isWaylandSession(environment))
{
}

bool X11AccessibilityTrust::isTrusted() const
{
    return untrustedReason().isEmpty();
}

void X11AccessibilityTrust::showTrustPrompt()
{
    if (!isTrusted() && m_showMessage)
        m_showMessage(explanation());
}

void X11AccessibilityTrust::explainTrust()
{
    if (m_showMessage)
        m_showMessage(explanation());
}

QString X11AccessibilityTrust::explanation() const
{
    if (m_wayland || !m_connection || !m_connection->isConnected())
        return waylandExplanation;
    if (!m_connection->hasXTest())
        return noXTestExplanation;
    return trustedExplanation;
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
    return environment.value(u"XDG_SESSION_TYPE"_s).compare(u"wayland", Qt::CaseInsensitive) == 0 ||
           !environment.value(u"WAYLAND_DISPLAY"_s).isEmpty();
}

} // namespace tavi::desktop
