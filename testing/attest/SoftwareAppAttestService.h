#pragma once

#include "VirAdodoRuda/VADAppAttestService.h"

#include <QHash>

#include <memory>
#include <mutex>
#include <optional>

namespace tavi::testing {

// A key attestation service in software, for tests: EC P-256 keys kept in memory.
// An attestation is CBOR {keyId, clientDataHash, publicKey (DER), signature}; an
// assertion is CBOR {clientDataHash, signature}; signatures are ECDSA with SHA-256
// over the client data hash. Failures can be scripted with platform error codes.
class SoftwareAppAttestService : public VAD::VADAppAttestService {
public:
    SoftwareAppAttestService();
    ~SoftwareAppAttestService() override;

    void generateKeyWithCompletionHandler(KeyHandler handler) override;
    void attestKey(const QString &keyId, const QByteArray &clientDataHash, DataHandler handler) override;
    void generateAssertion(const QString &keyId, const QByteArray &clientDataHash, DataHandler handler) override;
    bool isSupported() const override { return true; }

    // The next call of that kind fails with this platform error code.
    void failNextAttestation(qint64 dcErrorCode);
    void failNextAssertion(qint64 dcErrorCode);

    int generatedKeys() const;
    int attestations() const;
    int assertions() const;
    QByteArray lastAssertionClientDataHash() const;

    // Checks a signature made by one of these keys, from the DER public key.
    static bool verify(const QByteArray &publicKeyDer, const QByteArray &message, const QByteArray &signature);

private:
    struct Key;
    mutable std::mutex m_mutex;
    QHash<QString, std::shared_ptr<Key>> m_keys;
    std::optional<qint64> m_failAttestation;
    std::optional<qint64> m_failAssertion;
    int m_generated = 0;
    int m_attestations = 0;
    int m_assertions = 0;
    QByteArray m_lastAssertionHash;
};

} // namespace tavi::testing
