/*
 * Builds the user-facing text of a backend failure from its kind, status and detail. It keeps a
 * UTF-8 copy of that text so what() can hand out a pointer that lives as long as the error itself.
 */
#include "Tavi_Ruved/services/TaviBackendError.h"

namespace tavi {

// m_what is declared after m_kind, m_status and m_detail, so errorDescription() runs only once all
// three are set; reordering the members would break this.
TaviBackendError::TaviBackendError(Kind kind, int status, QString detail)
    : m_kind(kind),
      m_status(status),
      m_detail(std::move(detail)),
      m_what(errorDescription().toUtf8())
{
}

QString TaviBackendError::errorDescription() const
{
    switch (m_kind) {
    case Kind::transport: return QStringLiteral("You're offline or the server is unreachable.");
    case Kind::http:
        // A server message wins over the status, so http(503, {}) gives "Server error (503)."
        // while http(429, "Quota exceeded") gives the message itself.
        if (!m_detail.isEmpty())
            return m_detail;
        return QStringLiteral("Server error (%1).").arg(m_status);
    case Kind::emptyAudio: return QStringLiteral("Didn't catch that. Try again.");
    case Kind::emptyResult: return QStringLiteral("Tavi returned an empty result.");
    case Kind::authRequired: return QStringLiteral("Sign in to Tavi Voviz first.");
    case Kind::decode: return QStringLiteral("Unexpected response from Tavi.");
    }
    return {};
}

const char *TaviBackendError::what() const noexcept
{
    return m_what.constData();
}

} // namespace tavi
