#pragma once

#include "platform/core/Error.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace VAD {

// The platform's key attestation service: keys that never leave it, attestations of
// a key against a 32-byte client data hash, and assertions signed with the key.
class VADAppAttestService {
public:
    using KeyHandler = std::function<void(std::optional<QString> keyId, std::optional<tavi::Error>)>;
    using DataHandler = std::function<void(std::optional<QByteArray>, std::optional<tavi::Error>)>;
    virtual ~VADAppAttestService() = default;
    virtual void generateKeyWithCompletionHandler(KeyHandler handler) = 0;
    virtual void attestKey(const QString &keyId, const QByteArray &clientDataHash, DataHandler handler) = 0;
    virtual void generateAssertion(const QString &keyId, const QByteArray &clientDataHash, DataHandler handler) = 0;
    virtual bool isSupported() const = 0;
};

} // namespace VAD
