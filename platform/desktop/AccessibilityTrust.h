#pragma once

#include <QString>
#include <QtGlobal>

namespace tavi::desktop {

// Whether we may post keystrokes into other applications: on X11 the session must
// offer synthetic input; other sessions do not allow it yet.
class AccessibilityTrust {
public:
    AccessibilityTrust() = default;
    Q_DISABLE_COPY_MOVE(AccessibilityTrust)
    virtual ~AccessibilityTrust() = default;

    // A plain query; never shows anything.
    virtual bool isTrusted() const = 0;
    // When not trusted, tells the user why and what to do (the desktop's stand-in for
    // a system trust prompt). Nothing when trusted.
    virtual void showTrustPrompt() = 0;
    // Tells the user what pasting needs and whether this session has it, trusted or
    // not: there is no setting the user could switch, so an explanation is the action.
    virtual void explainTrust() { showTrustPrompt(); }
    // Why pasting is not possible here, for the screens; empty when trusted.
    virtual QString untrustedReason() const = 0;
};

} // namespace tavi::desktop
