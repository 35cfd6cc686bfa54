#pragma once

#include "platform/core/Tasks.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <optional>

class QNetworkAccessManager;

namespace tavi::http {

// How one request to a JSON service ended, read whole. Each client turns this into
// its own errors; none is thrown here.
struct Transfer {
    // An HTTP answer came back: a status, or an end without any error. A reply given up
    // for its size counts, since the server did answer; one given up at its deadline
    // does not, since its answer never came back whole.
    bool reachedServer = false;
    // The answer outgrew its cap and was given up; status and body are left empty.
    bool tooLarge = false;
    // The request was never sent: its bearer token could have ended the header line.
    bool tokenRefused = false;
    std::optional<int> status;
    QByteArray body;
    // The network layer's verdict, so a cut-off answer is never taken for a short one.
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;

    // Failed below HTTP: no connection, a time-out, an abort, a refused redirect, a
    // connection lost in the middle of an answer. Wins over a status already received.
    bool transportFailed() const;
};

// However steadily an answer trickles in, a request is given up this long after it
// started.
inline constexpr std::chrono::milliseconds kRequestDeadline = std::chrono::seconds(180);

// A request to `url` that gives up after `timeout` without a byte arriving and after
// kRequestDeadline in all (setDeadline() changes that), treats redirects as
// `redirects` says and carries `bearer` as "Authorization: Bearer ...".
// A token holding a control character is left out and marks the request refused:
// nothing here sends it. Every request that carries a token must not follow a
// redirect to another origin (Qt would take the header along).
QNetworkRequest request(const QUrl &url, std::chrono::milliseconds timeout, QNetworkRequest::RedirectPolicy redirects,
                        const std::optional<QString> &bearer = std::nullopt);
// The same, saying its body is JSON.
QNetworkRequest jsonRequest(const QUrl &url, std::chrono::milliseconds timeout,
                            QNetworkRequest::RedirectPolicy redirects,
                            const std::optional<QString> &bearer = std::nullopt);
// Whether the request was built with a token it could not carry.
bool tokenRefused(const QNetworkRequest &request);
// How long a request started by start() may take in all (kRequestDeadline when never
// set); zero or less for no limit.
void setDeadline(QNetworkRequest &request, std::chrono::milliseconds deadline);

// Aborts `reply` `deadline` from now unless it has finished (nothing when zero or
// less). start() arms it from the request; a client that starts its replies itself,
// or gives one call a tighter limit, calls it directly.
void giveUpAfter(QNetworkReply *reply, std::chrono::milliseconds deadline);
// Whether giveUpAfter() aborted the reply.
bool deadlinePassed(const QNetworkReply *reply);

// Starts `verb` with the size cap and the request's deadline armed: a reply body past
// `maxReplyBytes` (when above zero) is abandoned as it arrives rather than held in
// memory. GET and DELETE without a body and every POST use Qt's own operations;
// anything else is a custom verb. Null when the request is refused; the caller owns
// the reply.
QNetworkReply *start(QNetworkAccessManager &network, const QByteArray &verb, const QNetworkRequest &request,
                     const QByteArray &body, qint64 maxReplyBytes);
// Whether the cap armed by start() gave the reply up.
bool outgrewCap(const QNetworkReply *reply);

// Waits for a started reply (taking it over; null reads as refused) and reads it whole.
// One given up at its deadline is a time-out that never reached the server.
QCoro::Task<Transfer> receive(QNetworkReply *started, qint64 maxReplyBytes);

// start() then receive(). A missing network manager is a transfer that never reached
// the server; cancelling `cancel` aborts the request.
QCoro::Task<Transfer> send(QNetworkAccessManager *network, QByteArray verb, QNetworkRequest request, QByteArray body,
                           qint64 maxReplyBytes, CancellationToken cancel = {});
QCoro::Task<Transfer> post(QNetworkAccessManager *network, QNetworkRequest request, QByteArray body,
                           qint64 maxReplyBytes);
QCoro::Task<Transfer> get(QNetworkAccessManager *network, QNetworkRequest request, qint64 maxReplyBytes);

} // namespace tavi::http
