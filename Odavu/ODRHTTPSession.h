#pragma once

#include "Odavu/ODRURLRequest.h"
#include "platform/core/Error.h"
#include "platform/core/JsonHttp.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <chrono>
#include <functional>
#include <optional>

// What one exchange produced: a transport failure, or a status with its body.
struct ODRHTTPResult {
    std::optional<tavi::Error> transportError;
    int statusCode = 0;
    QByteArray data;
};

// The HTTP client of the OAuth requests. Unless a request says otherwise a redirect
// is not followed: the 3xx comes back as it is, so a code, verifier or secret is
// never sent to a second location. TLS is verified against the configured CAs.
class ODRHTTPSession : public QObject {
    Q_OBJECT

public:
    static inline const QString transportErrorDomain = QStringLiteral("vev.odavu.transport");
    // A transport error of its own: the answer was larger than the session accepts.
    static constexpr qint64 kReplyTooLarge = 1000;
    // As long as a peer may stay silent before the request fails: a stalled token
    // endpoint must end the sign-in with an error, not leave it waiting for good.
    static constexpr std::chrono::milliseconds kDefaultTransferTimeout{std::chrono::seconds(60)};
    // However steadily a peer trickles its answer in, the request ends this long after
    // it started.
    static constexpr std::chrono::milliseconds kDefaultRequestDeadline = tavi::http::kRequestDeadline;
    // Token, discovery and registration answers are a few kilobytes.
    static constexpr qint64 kDefaultMaximumReplySize = 1024 * 1024;

    explicit ODRHTTPSession(QObject *parent = nullptr);

    // Adds trust anchors on top of the system's (tests add their own CA here).
    void addCaCertificates(const QList<QSslCertificate> &certificates);
    // For requests started afterwards.
    void setTransferTimeout(std::chrono::milliseconds timeout) { m_transferTimeout = timeout; }
    void setRequestDeadline(std::chrono::milliseconds deadline) { m_requestDeadline = deadline; }
    void setMaximumReplySize(qint64 bytes) { m_maximumReplySize = bytes; }

    // May be called from any thread; the exchange runs on the session's thread and
    // `completion` runs there too, later, exactly once, unless the session is
    // destroyed first.
    void dataTask(const ODRURLRequest &request, std::function<void(const ODRHTTPResult &)> completion);

private:
    QNetworkAccessManager m_manager;
    QSslConfiguration m_ssl;
    std::chrono::milliseconds m_transferTimeout = kDefaultTransferTimeout;
    std::chrono::milliseconds m_requestDeadline = kDefaultRequestDeadline;
    qint64 m_maximumReplySize = kDefaultMaximumReplySize;
};
