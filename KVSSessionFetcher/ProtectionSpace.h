#pragma once

#include <QString>

namespace tavi::net {

inline const QString kAuthenticationMethodServerTrust = QStringLiteral("NSURLAuthenticationMethodServerTrust");
inline const QString kAuthenticationMethodHTTPBasic = QStringLiteral("NSURLAuthenticationMethodHTTPBasic");
inline const QString kAuthenticationMethodHTTPDigest = QStringLiteral("NSURLAuthenticationMethodHTTPDigest");
inline const QString kAuthenticationMethodDefault = QStringLiteral("NSURLAuthenticationMethodDefault");

// Where a challenge comes from and how it wants to be answered.
struct ProtectionSpace {
    QString host;
    int port = -1;
    QString protocol; // "https", "http"
    QString realm;
    QString authenticationMethod;
    bool isProxy = false;
};

} // namespace tavi::net
