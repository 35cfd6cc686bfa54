/*
 * Turns an error's kind, status and message into the text what() returns, computed once when the
 * error is built.
 */
#include "Tavi_Ruved/account/store/FirestoreClientError.h"

using namespace Qt::StringLiterals;

namespace tavi {

// m_what is declared after m_kind and m_message, so errorDescription() already sees both set here.
FirestoreClientError::FirestoreClientError(Kind kind, int status, QString message)
    : m_kind(kind),
      m_status(status),
      m_message(std::move(message)),
      m_what(errorDescription().toUtf8())
{
}

QString FirestoreClientError::errorDescription() const
{
    switch (m_kind) {
    case Kind::http: return m_message.isEmpty() ? u"Firestore request failed."_s : m_message;
    case Kind::notSignedIn: return u"Sign in to sync Tavi Voviz data."_s;
    case Kind::badResponse: return u"Unexpected Firestore response."_s;
    }
    return {};
}

} // namespace tavi
