#pragma once

#include "KVSSessionFetcher/UrlResponse.h"

#include <QList>
#include <QSslCertificate>
#include <QSslError>
#include <QString>

#include <optional>

namespace tavi::net {

inline const QString kAuthenticationMethodServerTrust = QStringLiteral("NSURLAuthenticationMethodServerTrust");
inline const QString kAuthenticationMethodHTTPBasic = QStringLiteral("NSURLAuthenticationMethodHTTPBasic");
inline const QString kAuthenticationMethodHTTPDigest = QStringLiteral("NSURLAuthenticationMethodHTTPDigest");
inline const QString kAuthenticationMethodDefault = QStringLiteral("NSURLAuthenticationMethodDefault");

struct ProtectionSpace
{
    QString host;
    int port = -1;
    QString protocol; // "https", "http"
    QString realm;
    QString authenticationMethod;
    bool isProxy = false;
};

// The peer's chain as the TLS handshake presented it, with what Qt found wrong.
struct ServerTrust
{
    QList<QSslCertificate> chain;
    QString host;
    QList<QSslError> errors;

    // Verifies the chain against the system store for the host. Stands in for the
    // platform's trust evaluation: true means "proceed".
    bool evaluate() const;
};

struct AuthenticationChallenge
{
    ProtectionSpace protectionSpace;
    int previousFailureCount = 0;
    std::optional<ServerTrust> serverTrust;
    std::optional<UrlResponse> failureResponse;
};

struct UrlCredential
{
    QString user;
    QString password;
    bool trustsServer = false; // a credential made for a server trust

    static UrlCredential forTrust() { return UrlCredential{{}, {}, true}; }
    bool operator==(const UrlCredential &other) const = default;
};

enum class ChallengeDisposition { UseCredential, PerformDefaultHandling, CancelAuthenticationChallenge, RejectProtectionSpace };
enum class ResponseDisposition { Cancel, Allow, BecomeDownload, BecomeStream };

} // namespace tavi::net
