/*
 * Builds network requests, starts them with a size cap and an overall deadline, and reads each
 * reply whole into a Transfer. A request carries its refused-token mark and its deadline as custom
 * attributes, so start() needs only the request. A reply carries "too large" and "deadline passed"
 * as dynamic properties, which receive() reads after the reply finishes to tell those aborts apart
 * from others. send() chains start() and receive(); post() and get() are shorthands for it. A
 * refused request yields a null reply, which receive() reports as tokenRefused.
 */
#include "platform/core/JsonHttp.h"

#include "platform/core/HeaderValue.h"
#include "platform/core/OwnedReply.h"
#include "platform/core/ReplyBody.h"

#include <QNetworkAccessManager>
#include <QTimer>

#include <QCoroNetworkReply>

using namespace Qt::StringLiterals;

namespace tavi::http {

namespace {

// Marks a request whose token was left out, so that no path can send it without one.
constexpr auto kTokenRefusedAttribute = static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 0x4a48);
// Holds the request's overall deadline in milliseconds; deadlineOf() reads it when start() arms
// the timer.
constexpr auto kDeadlineAttribute = static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 0x4a49);
// Dynamic properties set on a reply just before it is aborted, so receive() can tell a cap or
// deadline abort from a cancel or a network failure.
constexpr const char *kTooLargeProperty = "taviReplyTooLarge";
constexpr const char *kDeadlinePassedProperty = "taviReplyDeadlinePassed";

std::chrono::milliseconds deadlineOf(const QNetworkRequest &request)
{
    const QVariant deadline = request.attribute(kDeadlineAttribute);
    // Unset gives kRequestDeadline (180 s). An explicit zero passes through, and giveUpAfter()
    // then arms nothing.
    return deadline.isValid() ? std::chrono::milliseconds(deadline.toLongLong()) : kRequestDeadline;
}

} // namespace

bool Transfer::transportFailed() const
{
    return isTransportError(error);
}

QNetworkRequest request(const QUrl &url, std::chrono::milliseconds timeout, QNetworkRequest::RedirectPolicy redirects,
                        const std::optional<QString> &bearer)
{
    QNetworkRequest request(url);
    // This limits the idle time between bytes; the overall limit is the separate deadline
    // attribute.
    request.setTransferTimeout(static_cast<int>(timeout.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, redirects);
    // The header is set only when bearerAuthorization() accepts the token. Otherwise the request
    // is marked so that start() returns null instead of sending it without credentials.
    if (bearer) {
        if (const std::optional<QByteArray> authorization = bearerAuthorization(*bearer))
            request.setRawHeader("Authorization", *authorization);
        else
            request.setAttribute(kTokenRefusedAttribute, true);
    }
    return request;
}

QNetworkRequest jsonRequest(const QUrl &url, std::chrono::milliseconds timeout,
                            QNetworkRequest::RedirectPolicy redirects, const std::optional<QString> &bearer)
{
    QNetworkRequest json = request(url, timeout, redirects, bearer);
    json.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    return json;
}

bool tokenRefused(const QNetworkRequest &request)
{
    return request.attribute(kTokenRefusedAttribute).toBool();
}

void setDeadline(QNetworkRequest &request, std::chrono::milliseconds deadline)
{
    request.setAttribute(kDeadlineAttribute, qint64(deadline.count()));
}

void giveUpAfter(QNetworkReply *reply, std::chrono::milliseconds deadline)
{
    if (!reply || deadline.count() <= 0)
        return;
    // The timer is parented to the reply, so it goes away with the reply. A reply that already
    // finished is left unmarked.
    QTimer::singleShot(deadline, reply, [reply] {
        if (reply->isFinished())
            return;
        // Marked before abort() so the mark is already present when the reply finishes.
        reply->setProperty(kDeadlinePassedProperty, true);
        reply->abort();
    });
}

bool deadlinePassed(const QNetworkReply *reply)
{
    return reply && reply->property(kDeadlinePassedProperty).toBool();
}

QNetworkReply *start(QNetworkAccessManager &network, const QByteArray &verb, const QNetworkRequest &request,
                     const QByteArray &body, qint64 maxReplyBytes)
{
    if (tokenRefused(request))
        return nullptr;
    QNetworkReply *reply = nullptr;
    // A GET or DELETE with a body, or a verb such as PATCH, goes through sendCustomRequest so the
    // body is still sent.
    if (verb == "GET" && body.isEmpty())
        reply = network.get(request);
    else if (verb == "DELETE" && body.isEmpty())
        reply = network.deleteResource(request);
    else if (verb == "POST")
        reply = network.post(request, body);
    else
        reply = network.sendCustomRequest(request, verb, body);
    if (maxReplyBytes > 0) {
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                         [reply, maxReplyBytes](qint64 received, qint64 total) {
                             // total is -1 while the length is unknown. With a cap of 1000, a
                             // declared length of 5000 aborts at the first progress signal, before
                             // any body is held.
                             if (received <= maxReplyBytes && total <= maxReplyBytes)
                                 return;
                             reply->setProperty(kTooLargeProperty, true);
                             if (!reply->isFinished())
                                 reply->abort();
                         });
    }
    // Armed from the request's own attribute, after the cap handler is connected.
    giveUpAfter(reply, deadlineOf(request));
    return reply;
}

bool outgrewCap(const QNetworkReply *reply)
{
    return reply && reply->property(kTooLargeProperty).toBool();
}

QCoro::Task<Transfer> receive(QNetworkReply *started, qint64 maxReplyBytes)
{
    Transfer transfer;
    if (!started) {
        transfer.tokenRefused = true;
        co_return transfer;
    }
    const OwnedReply reply(started);
    co_await reply.get();
    // A null reply after the wait is reported as an abandoned, cancelled request.
    if (!reply.get()) {
        transfer.error = QNetworkReply::OperationCanceledError;
        transfer.errorString = u"The request was abandoned."_s;
        co_return transfer;
    }
    // Checked before reading error(), which would otherwise report the abort as a plain cancel;
    // reachedServer stays false.
    if (deadlinePassed(reply.get())) {
        transfer.error = QNetworkReply::TimeoutError;
        transfer.errorString = u"The request took too long."_s;
        co_return transfer;
    }
    transfer.error = reply->error();
    transfer.errorString = reply->errorString();
    // bytesAvailable() also catches a body past the cap that the progress handler did not abort.
    // status and body stay empty.
    if (outgrewCap(reply.get()) || (maxReplyBytes > 0 && reply->bytesAvailable() > maxReplyBytes)) {
        transfer.reachedServer = true;
        transfer.tooLarge = true;
        co_return transfer;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        // No HTTP answer at all is a failed transfer; an answer without a status could
        // not be understood.
        transfer.reachedServer = transfer.error == QNetworkReply::NoError;
        co_return transfer;
    }
    transfer.reachedServer = true;
    transfer.status = status.toInt();
    transfer.body = reply->readAll();
    // When bodyEndedShort() flags the body, the transfer gets a lost-connection error so the
    // caller does not take a cut-off answer as complete.
    if (transfer.error == QNetworkReply::NoError && bodyEndedShort(*reply.get(), transfer.body.size())) {
        transfer.error = QNetworkReply::RemoteHostClosedError;
        transfer.errorString = bodyEndedShortMessage();
    }
    co_return transfer;
}

QCoro::Task<Transfer> send(QNetworkAccessManager *network, QByteArray verb, QNetworkRequest request, QByteArray body,
                           qint64 maxReplyBytes, CancellationToken cancel)
{
    if (!network) {
        Transfer transfer;
        transfer.error = QNetworkReply::UnknownNetworkError;
        transfer.errorString = u"The network access manager is gone."_s;
        co_return transfer;
    }
    QNetworkReply *reply = start(*network, verb, request, body, maxReplyBytes);
    if (reply) {
        // The connection uses the reply as its context, so it ends with the reply. The check after
        // connecting covers a cancel that came before the connection existed.
        QObject::connect(cancel.state(), &detail::CancellationState::cancelRequested, reply, &QNetworkReply::abort);
        if (cancel.isCancelled())
            reply->abort();
    }
    co_return co_await receive(reply, maxReplyBytes);
}

QCoro::Task<Transfer> post(QNetworkAccessManager *network, QNetworkRequest request, QByteArray body,
                           qint64 maxReplyBytes)
{
    // post() and get() pass no token, so nothing can cancel these calls.
    return send(network, "POST", std::move(request), std::move(body), maxReplyBytes);
}

QCoro::Task<Transfer> get(QNetworkAccessManager *network, QNetworkRequest request, qint64 maxReplyBytes)
{
    return send(network, "GET", std::move(request), QByteArray(), maxReplyBytes);
}

} // namespace tavi::http
