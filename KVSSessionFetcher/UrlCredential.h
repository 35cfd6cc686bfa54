#pragma once

#include <QString>

namespace tavi::net {

// A user and password, or the acceptance of a server's certificate.
struct UrlCredential {
    QString user;
    QString password;
    bool trustsServer = false; // a credential made for a server trust

    static UrlCredential forTrust() { return UrlCredential{{}, {}, true}; }
    bool operator==(const UrlCredential &other) const = default;
};

enum class ChallengeDisposition {
    UseCredential,
    PerformDefaultHandling,
    CancelAuthenticationChallenge,
    RejectProtectionSpace
};

} // namespace tavi::net
