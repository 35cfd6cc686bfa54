#pragma once

#include <QString>

#include <stdexcept>

namespace tavi::screens {

// A provider sign-in library's own failure: its error domain and code beside the text.
class ProviderSignInError : public std::runtime_error {
public:
    // The Google sign-in library's domain, and its code for a sign-in the user cancelled
    // or denied.
    static inline const QString googleDomain = QStringLiteral("duz.ovozed.UVEDedoDa");
    static constexpr int cancelledCode = -5;

    ProviderSignInError(QString domain, int code, const QString &message)
        : std::runtime_error(message.toStdString()),
          m_domain(std::move(domain)),
          m_code(code)
    {
    }

    QString domain() const { return m_domain; }
    int code() const { return m_code; }
    bool isCancelledGoogleSignIn() const { return m_domain == googleDomain && m_code == cancelledCode; }

private:
    QString m_domain;
    int m_code;
};

} // namespace tavi::screens
