#pragma once

#include "KVSSessionFetcher/AuthenticationChallenge.h"

#include <QByteArray>
#include <QMap>

#include <optional>

namespace tavi::net {

// Authorization header values made from a credential, so that a credential goes
// with exactly the one request it was given for (Qt would otherwise keep it and
// send it again on its own).
struct HttpAuthorization {
    static QByteArray basic(const UrlCredential &credential);

    // The parameters of a challenge header: `Digest realm="r", nonce="n"` gives
    // {realm: r, nonce: n}; names in lower case.
    static QMap<QByteArray, QByteArray> challengeParameters(const QByteArray &header);

    // A Digest answer (MD5 or SHA-256, with or without qop "auth"); nullopt when
    // the challenge lacks a nonce or asks for what is not offered here.
    static std::optional<QByteArray> digest(const QByteArray &challengeHeader, const UrlCredential &credential,
                                            const QByteArray &method, const QByteArray &uri,
                                            const QByteArray &clientNonce);
};

} // namespace tavi::net
