/*
 * Sends the identity service's account calls: password sign-in, sign-up, verification and reset
 * e-mails, and custom-token sign-in. It also holds the raw POST that these calls and the token
 * refresh share. postForAnswer sends one body without following redirects and limits the reply
 * size. It turns every failure into an AuthError carrying text for the screens. postIdentityJSON
 * wraps it for JSON bodies with a refusal text that names the method. The sign-in paths take the
 * sign-out count before their first await and hand it to storeSessionFrom, so a sign-out while the
 * request is out cancels the session.
 */
#include "Tavi_Ruved/account/AuthManager.h"

#include "Tavi_Ruved/account/AuthError.h"
#include "Tavi_Ruved/account/AuthManagerCommon.h"
#include "Tavi_Ruved/account/IdentityErrorText.h"
#include "platform/core/EventLog.h"
#include "platform/core/JsonHttp.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>

#include <utility>

using namespace Qt::StringLiterals;

namespace tavi {

using namespace authcommon;

namespace {

const QString kIdentityUnreachable = u"Couldn't reach Zuvaroda. Check your connection."_s;
const QString kIdentityRejected = u"Sign-in failed."_s;

// Redirects are not followed, so a 3xx such as 302 arrives here and is refused like any other
// status outside 200–299.
bool isSuccess(int status)
{
    return status >= 200 && status <= 299;
}

QJsonObject credentialsBody(const QString &email, const QString &password)
{
    QJsonObject body;
    body.insert(u"email"_s, email);
    body.insert(u"password"_s, password);
    // storeSessionFrom throws invalidResponse without the idToken and refreshToken that this flag
    // requests.
    body.insert(u"returnSecureToken"_s, true);
    return body;
}

} // namespace

// Passwords and tokens travel in these bodies: a redirect is an answer, never followed
// (Qt would resend the body elsewhere).
QCoro::Task<QByteArray> AuthManager::postForAnswer(QUrl url, QByteArray contentType, QByteArray body,
                                                   QString unreachable, RefusalText refusal)
{
    QPointer<AuthManager> self(this);
    QNetworkRequest request = http::request(url, m_options.requestTimeout, QNetworkRequest::ManualRedirectPolicy);
    http::setDeadline(request, m_options.requestDeadline);
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    // This limit is passed to http::post, and a reply over it comes back with tooLarge set.
    const qint64 cap = m_options.maxReplyBytes;
    const http::Transfer transfer = co_await http::post(m_network.data(), request, body, cap);
    // The limit is logged before any check, so it is recorded even when the manager is gone or the
    // server was never reached.
    if (transfer.tooLarge)
        log::event(lcAuth(), u"auth_reply_too_large", {{u"limit"_s, cap}});
    // The order decides the message. A manager that is gone, or a server never reached, reads as
    // unreachable before an oversized reply can read as an invalid response.
    if (!self || !transfer.reachedServer)
        throw AuthError::server(unreachable);
    if (transfer.tooLarge)
        throw AuthError::invalidResponse();
    // An answer cut off after its status line is a lost connection, whatever its
    // status said: what arrived of the body is not the service's answer.
    if (transfer.transportFailed())
        throw AuthError::server(unreachable);
    if (!transfer.status)
        throw AuthError::invalidResponse();
    // The refusal callback sees the status and the body, so each caller chooses its own wording
    // and logging.
    if (!isSuccess(*transfer.status))
        throw AuthError::server(refusal(*transfer.status, transfer.body));
    const QByteArray answer = transfer.body;
    co_return answer;
}

// For example, the method "signUp" becomes the path /v1/accounts:signUp on the identity URL, keyed
// with the API key.
QUrl AuthManager::identityEndpoint(const QString &method) const
{
    return keyedEndpoint(m_endpoints.identityUrl.url, u"/v1/accounts:"_s + method, m_endpoints.apiKey);
}

QString AuthManager::normalizedEmail(const QString &email)
{
    return email.trimmed().toLower();
}

QCoro::Task<QJsonObject> AuthManager::postIdentityJSON(QUrl url, QJsonObject body)
{
    // This is checked before anything is built or sent.
    requireUsable(m_endpoints.identityUrl, u"auth_request_not_sent", kIdentityUnreachable);
    // The text after the last colon names the call in the log, for example
    // "/v1/accounts:sendOobCode" gives "sendOobCode".
    const QString method = url.path().section(u':', -1);
    const QByteArray bytes = QJsonDocument(body).toJson(QJsonDocument::Compact);
    const RefusalText refusal = [method](int status, const QByteArray &reply) {
        log::event(lcAuth(), u"auth_request_rejected", {{u"method"_s, method}, {u"status"_s, status}});
        // The service's error, as mapServerError words it, is preferred; when it gives none, the
        // general refusal text is used.
        return mapServerError(reply).value_or(kIdentityRejected);
    };
    const QByteArray reply = co_await postForAnswer(url, "application/json", bytes, kIdentityUnreachable, refusal);
    const QJsonObject answer = parseObjectOrThrow(reply);
    co_return answer;
}

QCoro::Task<> AuthManager::signInWithPassword(QString email, QString password)
{
    // Taken before the first await, so a sign-out during the request cancels this sign-in.
    const quint64 signOuts = m_signOuts;
    const QString address = normalizedEmail(email);
    // This is checked after normalizing, so an address of only spaces counts as missing.
    if (address.isEmpty() || password.isEmpty())
        throw AuthError::missingCredentials();
    const QJsonObject body = credentialsBody(address, password);
    const QJsonObject answer = co_await postIdentityJSON(identityEndpoint(u"signInWithPassword"_s), body);
    co_await storeSessionFrom(answer, address, signOuts);
}

QCoro::Task<> AuthManager::signUp(QString email, QString password)
{
    // The verification step reads m_session after two awaits, so it must know whether the manager
    // still exists.
    QPointer<AuthManager> self(this);
    const quint64 signOuts = m_signOuts;
    const QString address = normalizedEmail(email);
    if (address.isEmpty() || password.isEmpty())
        throw AuthError::missingCredentials();
    const QJsonObject body = credentialsBody(address, password);
    const QJsonObject answer = co_await postIdentityJSON(identityEndpoint(u"signUp"_s), body);
    co_await storeSessionFrom(answer, address, signOuts);
    // No mail is sent when the manager is gone or no session was published.
    if (!self || !m_session)
        co_return;
    // Copied before the await, since the session may change while the mail request is out.
    const QString idToken = m_session->idToken;
    try {
        co_await sendVerificationEmail(idToken);
    } catch (const std::exception &error) {
        // The account exists and the user is signed in; a missing e-mail is not a failure.
        log::event(lcAuth(), u"auth_verification_email_failed", {{u"error"_s, QString::fromUtf8(error.what())}});
    }
}

// The id token names the account to verify, and the reply's content is not used.
QCoro::Task<> AuthManager::sendVerificationEmail(QString idToken)
{
    QJsonObject body;
    body.insert(u"requestType"_s, u"VERIFY_EMAIL"_s);
    body.insert(u"idToken"_s, idToken);
    co_await postIdentityJSON(identityEndpoint(u"sendOobCode"_s), body);
}

// No sign-out count is taken and nothing is stored; only the address is checked and sent.
QCoro::Task<> AuthManager::sendPasswordReset(QString email)
{
    const QString address = normalizedEmail(email);
    if (address.isEmpty())
        throw AuthError::missingCredentials();
    QJsonObject body;
    body.insert(u"requestType"_s, u"PASSWORD_RESET"_s);
    body.insert(u"email"_s, address);
    co_await postIdentityJSON(identityEndpoint(u"sendOobCode"_s), body);
}

QCoro::Task<> AuthManager::signInWithCustomToken(QString token, QString fallbackEmail)
{
    co_await signInWithCustomTokenFrom(std::move(token), std::move(fallbackEmail), m_signOuts);
}

// The fallback e-mail is used only when the answer has no "email". When the answer lacks
// "localId", storeSessionFrom takes the user id from the token itself.
QCoro::Task<> AuthManager::signInWithCustomTokenFrom(QString token, QString fallbackEmail, quint64 signOuts)
{
    QJsonObject body;
    body.insert(u"token"_s, token);
    body.insert(u"returnSecureToken"_s, true);
    const QJsonObject answer = co_await postIdentityJSON(identityEndpoint(u"signInWithCustomToken"_s), body);
    co_await storeSessionFrom(answer, fallbackEmail, signOuts);
}

} // namespace tavi
