/*
 * Generates P-256 keys in memory with OpenSSL and answers attestation and assertion requests with
 * CBOR maps signed by ECDSA with SHA-256 over the client data hash. Keys are stored under the
 * base64 SHA-256 of their DER public key, and the static verify() checks these signatures for
 * LoopbackAttestationService. One mutex guards the key table, the counters and the one-shot
 * scripted failures; signing and each handler call happen after it is released, before the method
 * returns.
 */
#include "testing/attest/SoftwareAppAttestService.h"

#include "VirAdodoRuda/VADIrivoErrorUtil.h"

#include <QCborMap>
#include <QCborValue>
#include <QCryptographicHash>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tavi::testing {

// Owns one OpenSSL key and frees it when the last shared reference goes.
struct SoftwareAppAttestService::Key {
    EVP_PKEY *pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
    QByteArray publicKeyDer() const
    {
        unsigned char *der = nullptr;
        // With a null output pointer i2d_PUBKEY allocates the DER itself, hence the OPENSSL_free;
        // a failed encoding yields an empty array.
        const int length = i2d_PUBKEY(pkey, &der);
        QByteArray out(reinterpret_cast<const char *>(der), length > 0 ? length : 0);
        OPENSSL_free(der);
        return out;
    }
    QByteArray sign(const QByteArray &message) const
    {
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        size_t length = 0;
        QByteArray signature;
        // Two passes: the first, with no buffer, reports the largest signature size; the second
        // writes the signature and sets length to its real size, since ECDSA DER signatures vary
        // by a few bytes. Any failure gives an empty signature.
        if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
            EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char *>(message.constData()),
                           size_t(message.size())) == 1) {
            signature.resize(qsizetype(length));
            if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(signature.data()), &length,
                               reinterpret_cast<const unsigned char *>(message.constData()),
                               size_t(message.size())) == 1)
                signature.resize(qsizetype(length));
            else
                signature.clear();
        }
        EVP_MD_CTX_free(ctx);
        return signature;
    }
};

SoftwareAppAttestService::SoftwareAppAttestService() = default;
SoftwareAppAttestService::~SoftwareAppAttestService() = default;

void SoftwareAppAttestService::generateKeyWithCompletionHandler(KeyHandler handler)
{
    auto key = std::make_shared<Key>();
    // A failed generation reports an unknown system failure and stores nothing.
    key->pkey = EVP_EC_gen("P-256");
    if (!key->pkey) {
        handler(std::nullopt, tavi::Error(VAD::kDCErrorDomain, VAD::DCErrorUnknownSystemFailure));
        return;
    }
    // The key id is base64 of the 32-byte SHA-256 of the DER public key, so 44 characters.
    const QString keyId =
        QString::fromLatin1(QCryptographicHash::hash(key->publicKeyDer(), QCryptographicHash::Sha256).toBase64());
    {
        std::lock_guard lock(m_mutex);
        m_keys.insert(keyId, key);
        ++m_generated;
    }
    handler(keyId, std::nullopt);
}

void SoftwareAppAttestService::attestKey(const QString &keyId, const QByteArray &clientDataHash, DataHandler handler)
{
    std::shared_ptr<Key> key;
    std::optional<qint64> failure;
    {
        std::lock_guard lock(m_mutex);
        ++m_attestations;
        // The scripted failure is taken even when the key exists, so it hits exactly the next call
        // and wins over an unknown key.
        failure = std::exchange(m_failAttestation, std::nullopt);
        // The key is copied out as a shared pointer so it stays alive after the lock is released.
        key = m_keys.value(keyId);
    }
    if (!failure && !key)
        failure = VAD::DCErrorInvalidKey;
    if (failure) {
        handler(std::nullopt, tavi::Error(VAD::kDCErrorDomain, *failure));
        return;
    }
    QCborMap attestation;
    attestation.insert(QStringLiteral("keyId"), keyId);
    attestation.insert(QStringLiteral("clientDataHash"), clientDataHash);
    attestation.insert(QStringLiteral("publicKey"), key->publicKeyDer());
    // These fields are what LoopbackAttestationService::attestation reads; the signature is over
    // the hash bytes as given.
    attestation.insert(QStringLiteral("signature"), key->sign(clientDataHash));
    handler(attestation.toCborValue().toCbor(), std::nullopt);
}

void SoftwareAppAttestService::generateAssertion(const QString &keyId, const QByteArray &clientDataHash,
                                                 DataHandler handler)
{
    std::shared_ptr<Key> key;
    std::optional<qint64> failure;
    {
        std::lock_guard lock(m_mutex);
        ++m_assertions;
        // The hash is recorded even when this call then fails.
        m_lastAssertionHash = clientDataHash;
        failure = std::exchange(m_failAssertion, std::nullopt);
        key = m_keys.value(keyId);
    }
    if (!failure && !key)
        failure = VAD::DCErrorInvalidKey;
    if (failure) {
        handler(std::nullopt, tavi::Error(VAD::kDCErrorDomain, *failure));
        return;
    }
    // Unlike an attestation, no key id or public key is included; the loopback service finds the
    // key by artifact.
    QCborMap assertion;
    assertion.insert(QStringLiteral("clientDataHash"), clientDataHash);
    assertion.insert(QStringLiteral("signature"), key->sign(clientDataHash));
    handler(assertion.toCborValue().toCbor(), std::nullopt);
}

bool SoftwareAppAttestService::verify(const QByteArray &publicKeyDer, const QByteArray &message,
                                      const QByteArray &signature)
{
    const auto *der = reinterpret_cast<const unsigned char *>(publicKeyDer.constData());
    // d2i_PUBKEY reads the SubjectPublicKeyInfo DER that publicKeyDer() produces; anything else
    // fails here.
    EVP_PKEY *pkey = d2i_PUBKEY(nullptr, &der, long(publicKeyDer.size()));
    if (!pkey)
        return false;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // EVP_DigestVerify returns 1 only for a valid signature; 0 and negative errors both count as
    // false. Context and key are freed on every path past the parse.
    const bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(signature.constData()), size_t(signature.size()),
                         reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size())) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

void SoftwareAppAttestService::failNextAttestation(qint64 dcErrorCode)
{
    std::lock_guard lock(m_mutex);
    // Overwrites a scripted failure not yet used; it hits the next attestKey, whatever its key.
    m_failAttestation = dcErrorCode;
}

void SoftwareAppAttestService::failNextAssertion(qint64 dcErrorCode)
{
    std::lock_guard lock(m_mutex);
    m_failAssertion = dcErrorCode;
}

int SoftwareAppAttestService::generatedKeys() const
{
    // Read under the lock that guards every write to these fields.
    std::lock_guard lock(m_mutex);
    return m_generated;
}

int SoftwareAppAttestService::attestations() const
{
    std::lock_guard lock(m_mutex);
    return m_attestations;
}

int SoftwareAppAttestService::assertions() const
{
    std::lock_guard lock(m_mutex);
    return m_assertions;
}

QByteArray SoftwareAppAttestService::lastAssertionClientDataHash() const
{
    std::lock_guard lock(m_mutex);
    return m_lastAssertionHash;
}

} // namespace tavi::testing
