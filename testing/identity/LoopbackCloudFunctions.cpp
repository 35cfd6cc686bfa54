/*
 * Imitates the desktop code-exchange function. approve() plays the sign-in page: it records a
 * one-time code bound to the page's challenge, uid and email, and returns the app callback that
 * carries the code. answer() redeems a code when the POSTed verifier hashes to that challenge, and
 * asks the identity platform to mint a custom token for the grant. Replies queued with
 * scriptExchange() take precedence, one per request.
 */
#include "testing/identity/LoopbackCloudFunctions.h"

#include "testing/identity/LoopbackIdentityPlatform.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QUrlQuery>
#include <QUuid>

using namespace Qt::StringLiterals;

namespace tavi::testing {

namespace {

HttpReply functionError(int status, const QString &message)
{
    return HttpReply::json(
        status, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, message}, {u"status"_s, u"INVALID_ARGUMENT"_s}}}});
}

} // namespace

LoopbackCloudFunctions::LoopbackCloudFunctions(LoopbackIdentityPlatform &platform, QObject *parent)
    : QObject(parent),
      m_platform(platform)
{
    m_server.setFallback([this](const HttpRequest &request) { return answer(request); });
}

QUrl LoopbackCloudFunctions::url() const
{
    return m_server.url(u"/"_s);
}

QUrl LoopbackCloudFunctions::approve(const QUrl &pageUrl, const QString &uid, const QString &email)
{
    const QUrlQuery page(pageUrl);
    // The serial and a random UUID keep every code distinct.
    const QString code = u"code-"_s + QString::number(++m_serial) + u"-"_s + QUuid::createUuid().toString(QUuid::Id128);
    m_grants.insert(code, Grant{page.queryItemValue(u"challenge"_s, QUrl::FullyDecoded), uid, email});
    QUrl callback(u"rurarivir://apple-auth"_s);
    QUrlQuery query;
    query.addQueryItem(u"code"_s, code);
    query.addQueryItem(u"state"_s, page.queryItemValue(u"state"_s, QUrl::FullyDecoded));
    callback.setQuery(query);
    return callback;
}

void LoopbackCloudFunctions::scriptExchange(HttpReply reply)
{
    m_scripted.append(std::move(reply));
}

QList<HttpRequest> LoopbackCloudFunctions::exchangeRequests() const
{
    return m_server.requestsTo(u"/exchangeDesktopAuthCode"_s);
}

HttpReply LoopbackCloudFunctions::answer(const HttpRequest &request)
{
    if (request.path != u"/exchangeDesktopAuthCode" || request.method != "POST")
        return HttpReply::notFound();
    // Scripted replies are served before the body is even read.
    if (!m_scripted.isEmpty())
        return m_scripted.takeFirst();
    const QJsonObject data = request.json().object().value("data"_L1).toObject();
    const QString code = data.value("code"_L1).toString();
    const QString verifier = data.value("verifier"_L1).toString();
    if (code.isEmpty() || verifier.isEmpty() || !m_grants.contains(code))
        return functionError(400, kRejectedCodeMessage);
    // The code is taken out before the verifier is compared, so a wrong verifier also uses it up;
    // a retry with the right verifier then gets 400.
    const Grant grant = m_grants.take(code);
    // Lower-case hex of SHA-256 over the UTF-8 verifier, compared with the stored challenge as
    // exact text.
    const QString challenge =
        QString::fromLatin1(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256).toHex());
    if (challenge != grant.challenge)
        return functionError(400, kRejectedCodeMessage);
    return HttpReply::json(
        200,
        QJsonObject{{u"result"_s, QJsonObject{{u"customToken"_s, m_platform.mintCustomToken(grant.uid, grant.email)},
                                              {u"email"_s, grant.email}}}});
}

} // namespace tavi::testing

#include "moc_LoopbackCloudFunctions.cpp"
