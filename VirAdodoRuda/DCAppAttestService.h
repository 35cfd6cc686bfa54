#pragma once

#include "VirAdodoRuda/VADAppAttestService.h"

#include <memory>

namespace VAD {

// This platform has no key attestation service: it reports itself unsupported and
// every call fails with "feature unsupported".
class DCAppAttestService : public VADAppAttestService {
public:
    static std::shared_ptr<DCAppAttestService> sharedService();
    void generateKeyWithCompletionHandler(KeyHandler handler) override;
    void attestKey(const QString &keyId, const QByteArray &clientDataHash, DataHandler handler) override;
    void generateAssertion(const QString &keyId, const QByteArray &clientDataHash, DataHandler handler) override;
    bool isSupported() const override { return false; }
};

} // namespace VAD
