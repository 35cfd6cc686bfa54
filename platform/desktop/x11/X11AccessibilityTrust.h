#pragma once

#include "platform/desktop/AccessibilityTrust.h"

#include <QProcessEnvironment>

#include <functional>

namespace tavi::desktop {

class X11Connection;

// Pasting into other programs works when the session is X11 and the server offers
// synthetic input (XTEST). A Wayland session does not let one program type into
// another, even through its X11 compatibility server.
class X11AccessibilityTrust : public AccessibilityTrust {
public:
    // Receives the text to show the user; this layer shows nothing itself.
    using MessageHandler = std::function<void(const QString &message)>;

    // `connection` may be null (no X server); it must outlive this object.
    X11AccessibilityTrust(X11Connection *connection, MessageHandler showMessage,
                          const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

    static const QString trustedExplanation;
    static const QString waylandExplanation;
    static const QString noXTestExplanation;

    bool isTrusted() const override;
    // The explanation, when not trusted.
    void showTrustPrompt() override;
    void explainTrust() override;
    QString untrustedReason() const override;
    // What pasting needs, and what this session lacks of it.
    QString explanation() const;

    static bool isWaylandSession(const QProcessEnvironment &environment);

private:
    X11Connection *m_connection;
    MessageHandler m_showMessage;
    bool m_wayland;
};

} // namespace tavi::desktop
