/*
 * Each failure is built by a factory that fixes its kind and screen text, and keeps a UTF-8 copy
 * so what() can return a pointer that lives as long as the error.
 */
#include "Tavi_Ruved/account/AuthError.h"

namespace tavi {

AuthError::AuthError(Kind kind, QString description)
    : m_kind(kind),
      m_description(std::move(description)),
      m_utf8(m_description.toStdString())
{
}

AuthError AuthError::server(QString text)
{
    return AuthError(Kind::server, std::move(text));
}

AuthError AuthError::missingCredentials()
{
    return AuthError(Kind::missingCredentials, QStringLiteral("Enter your email and password."));
}

AuthError AuthError::invalidResponse()
{
    return AuthError(Kind::invalidResponse, QStringLiteral("Unexpected sign-in response."));
}

} // namespace tavi
