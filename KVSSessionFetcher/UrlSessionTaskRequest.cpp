/*
 * Turns the task's current request and the session configuration into a QNetworkRequest for one
 * attempt. Configuration headers fill gaps, request headers override them, and a pending
 * credential becomes a one-shot Authorization header. Cookies are left to this layer when the
 * session has no cookie storage, https requests get the session's TLS setup, and a float priority
 * maps to Qt's three levels. buildRequest consumes m_credentialForNextAttempt, so only the first
 * build after a credential is set carries it.
 */
#include "KVSSessionFetcher/UrlSessionTask.h"

#include "KVSSessionFetcher/HttpAuthorization.h"

#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSslConfiguration>

namespace tavi::net {

QNetworkRequest UrlSessionTask::buildRequest(const UrlSessionConfiguration &configuration)
{
    QNetworkRequest request(m_currentRequest.url);
    // Configuration headers are set only for names the request lacks; the request's own headers
    // are set after them, so its values win any clash.
    for (const auto &[name, value] : configuration.additionalHeaders) {
        if (!m_currentRequest.hasValue(name)) {
            request.setRawHeader(name, value);
        }
    }
    for (const auto &[name, value] : m_currentRequest.headers) {
        request.setRawHeader(name, value);
    }
    // Redirects, credentials and caching are this layer's business, not Qt's.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // std::exchange empties the pending credential, so a later attempt (a redirect or another
    // retry) goes out without it unless one is set again.
    if (const auto credential = std::exchange(m_credentialForNextAttempt, std::nullopt)) {
        // Sent with this attempt only; the request the delegate sees stays as it was.
        std::optional<QByteArray> value;
        if (m_credentialMethod == kAuthenticationMethodHTTPBasic) {
            value = HttpAuthorization::basic(*credential);
        } else if (m_credentialMethod == kAuthenticationMethodHTTPDigest) {
            const QByteArray uri =
                m_currentRequest.url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
            // A fresh 64-bit client nonce, written in hex, is drawn for each attempt.
            const QByteArray clientNonce = QByteArray::number(QRandomGenerator::system()->generate64(), 16);
            value = HttpAuthorization::digest(m_credentialChallenge, *credential, method(), uri.isEmpty() ? "/" : uri,
                                              clientNonce);
        }
        // For any other authentication method, value stays empty and no Authorization header is
        // added.
        if (value) {
            request.setRawHeader("Authorization", *value);
        }
    }
    // With no cookie storage, Qt neither attaches nor stores cookies from its jar for this
    // request.
    if (configuration.cookieStorage == nullptr) {
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    }
    if (m_currentRequest.url.scheme().compare(u"https", Qt::CaseInsensitive) == 0) {
        request.setSslConfiguration(configuration.sslConfiguration);
    }
    // The thresholds are strict: 0.8 gives High, 0.1 gives Low, and 0.5 or exactly 0.25 or 0.75
    // gives Normal.
    request.setPriority(m_priority > 0.75f   ? QNetworkRequest::HighPriority
                        : m_priority < 0.25f ? QNetworkRequest::LowPriority
                                             : QNetworkRequest::NormalPriority);
    return request;
}

} // namespace tavi::net
