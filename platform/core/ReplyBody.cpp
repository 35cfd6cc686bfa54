/*
 * Decides whether a finished reply brought less body than its server announced, and whether a
 * failure happened below HTTP. The reply overload gathers the verb, status and raw headers from
 * the reply and passes them to the value overload, so the rule itself can be tested without a
 * network.
 */
#include "platform/core/ReplyBody.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QVariant>

namespace tavi::http {

namespace {

// Recovers the request's method from the reply's operation. A custom verb is read back from the
// request and upper-cased so it compares with "HEAD" like the built-in ones. An unknown operation
// gives an empty verb, which is then judged like any answer that carries a body.
QByteArray verbOf(const QNetworkReply &reply)
{
    switch (reply.operation()) {
    case QNetworkAccessManager::HeadOperation: return QByteArrayLiteral("HEAD");
    case QNetworkAccessManager::GetOperation: return QByteArrayLiteral("GET");
    case QNetworkAccessManager::PutOperation: return QByteArrayLiteral("PUT");
    case QNetworkAccessManager::PostOperation: return QByteArrayLiteral("POST");
    case QNetworkAccessManager::DeleteOperation: return QByteArrayLiteral("DELETE");
    case QNetworkAccessManager::CustomOperation:
        return reply.request().attribute(QNetworkRequest::CustomVerbAttribute).toByteArray().toUpper();
    case QNetworkAccessManager::UnknownOperation: break;
    }
    return {};
}

} // namespace

bool isTransportError(QNetworkReply::NetworkError error)
{
    // Relies on the order of Qt's NetworkError values: the connection and proxy codes lie between
    // NoError and ContentAccessDenied, where the content and HTTP-status codes begin.
    // ProtocolFailure lies outside that range and is added on its own.
    return (error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) ||
           error == QNetworkReply::ProtocolFailure;
}

bool bodyEndedShort(QByteArrayView verb, int status, const QByteArray &contentLength, const QByteArray &contentEncoding,
                    qint64 received)
{
    // HEAD, 1xx, 204 and 304 answers announce a length they never send.
    if (verb == "HEAD" || status < 200 || status == 204 || status == 304)
        return false;
    // A "gzip" body is not judged, because Content-Length counts compressed bytes while `received`
    // counts decompressed ones. An absent header or "identity" is judged.
    const QByteArray encoding = contentEncoding.trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity")
        return false;
    bool ok = false;
    // A missing or malformed length does not parse and counts as whole. For example, 1000
    // announced with 600 received is short, while 1000 with 1000 is not.
    const qint64 announced = contentLength.trimmed().toLongLong(&ok);
    return ok && announced > received;
}

bool bodyEndedShort(const QNetworkReply &reply, qint64 received)
{
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Without a status attribute there is no HTTP answer to measure against.
    if (!status.isValid())
        return false;
    return bodyEndedShort(verbOf(reply), status.toInt(), reply.rawHeader("Content-Length"),
                          reply.rawHeader("Content-Encoding"), received);
}

QString bodyEndedShortMessage()
{
    return QStringLiteral("The connection closed before the whole answer arrived.");
}

} // namespace tavi::http
