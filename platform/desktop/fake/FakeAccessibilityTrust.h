/*
 * Stands in for paste trust in tests: trust is a flag the test sets, and it starts trusted.
 * Prompts are counted only while untrusted, explanations on every call, and the untrusted reason
 * reads empty while trusted.
 */
#pragma once

#include "platform/desktop/AccessibilityTrust.h"

namespace tavi::desktop {

class FakeAccessibilityTrust : public AccessibilityTrust {
public:
    bool isTrusted() const override { return m_trusted; }
    void showTrustPrompt() override
    {
        if (!m_trusted)
            ++m_promptCount;
    }
    QString untrustedReason() const override { return m_trusted ? QString() : m_reason; }
    void explainTrust() override { ++m_explainCount; }
    int explainCount() const { return m_explainCount; }

    // Changes trust without counting a prompt; the next check sees it at once.
    void setTrusted(bool trusted) { m_trusted = trusted; }
    void setUntrustedReason(const QString &reason) { m_reason = reason; }
    // Prompts actually shown (none while trusted).
    int promptCount() const { return m_promptCount; }

private:
    bool m_trusted = true;
    QString m_reason = QStringLiteral("Pasting into other apps needs an X11 session.");
    int m_promptCount = 0;
    int m_explainCount = 0;
};

} // namespace tavi::desktop
