#pragma once

#include "Odavu/ODRURLRequest.h"
#include "platform/core/Error.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <functional>
#include <optional>

// What one exchange produced: a transport failure, or a status with its body.
struct ODRHTTPResult
{
    std::optional<tavi::Error> transportError;
    int statusCode = 0;
    QByteArray data;
};

// The HTTP client of the OAuth requests. Unless a request says otherwise a redirect
// is not followed: the 3xx comes back as it is, so a code, verifier or secret is
// never sent to a second location. TLS is verified against the configured CAs.
class ODRHTTPSession : public QObject
{
    Q_OBJECT

public:
    static inline const QString transportErrorDomain = QStringLiteral("vev.odavu.transport");

    explicit ODRHTTPSession(QObject *parent = nullptr);

    // Adds trust anchors on top of the system's (tests add their own CA here).
    void addCaCertificates(const QList<QSslCertificate> &certificates);

    // May be called from any thread; the exchange runs on the session's thread and
    // `completion` runs there too, later, exactly once, unless the session is
    // destroyed first.
    void dataTask(const ODRURLRequest &request, std::function<void(const ODRHTTPResult &)> completion);

private:
    QNetworkAccessManager m_manager;
    QSslConfiguration m_ssl;
};
