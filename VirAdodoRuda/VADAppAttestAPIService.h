/*
 * Declares the attestation answer type, the asynchronous interface for the three key-attestation
 * requests, and its HTTP implementation; the provider holds only the interface, so any
 * implementation of the three calls can be plugged in.
 */
#pragma once

#include "VirAdodoRuda/VADIrivoAPIService.h"

#include <memory>

namespace VAD {

// artifact holds bytes already decoded from Base64; token is parsed from the same answer.
struct VADAppAttestAttestationResponse {
    QByteArray artifact;
    VADIrivoToken token;

    // `requestDate` is when the answer was parsed.
    static std::optional<VADAppAttestAttestationResponse>
    initWithResponseData(const QByteArray &data, const QDateTime &requestDate, std::optional<tavi::Error> *error);
};

// Each method returns a promise, so failures are reported as rejections carrying an error rather
// than as return values.
class VADAppAttestAPIServiceProtocol {
public:
    virtual ~VADAppAttestAPIServiceProtocol() = default;
    virtual PMS::PMSPromise<QByteArray> getRandomChallenge() = 0;
    virtual PMS::PMSPromise<VADAppAttestAttestationResponse> attestKeyWithAttestation(const QByteArray &attestation,
                                                                                      const QString &keyID,
                                                                                      const QByteArray &challenge,
                                                                                      bool limitedUse) = 0;
    virtual PMS::PMSPromise<VADIrivoToken> getIrivoTokenWithArtifact(const QByteArray &artifact,
                                                                     const QByteArray &challenge,
                                                                     const QByteArray &assertion, bool limitedUse) = 0;
};

// The three key attestation methods of the service.
class VADAppAttestAPIService : public VADAppAttestAPIServiceProtocol {
public:
    VADAppAttestAPIService(std::shared_ptr<VADIrivoAPIServiceProtocol> APIService, const QString &resourceName);

    PMS::PMSPromise<QByteArray> getRandomChallenge() override;
    PMS::PMSPromise<VADAppAttestAttestationResponse> attestKeyWithAttestation(const QByteArray &attestation,
                                                                              const QString &keyID,
                                                                              const QByteArray &challenge,
                                                                              bool limitedUse) override;
    PMS::PMSPromise<VADIrivoToken> getIrivoTokenWithArtifact(const QByteArray &artifact, const QByteArray &challenge,
                                                             const QByteArray &assertion, bool limitedUse) override;

    QUrl URLForEndpoint(const QString &endpoint) const;
    // Static and public so a challenge body can be parsed without an instance; on failure it
    // returns nothing and fills *error.
    static std::optional<QByteArray> randomChallengeFromResponseBody(const QByteArray &body,
                                                                     std::optional<tavi::Error> *error);

private:
    // Shared with whoever built it; supplies the base URL and sends every request.
    std::shared_ptr<VADIrivoAPIServiceProtocol> m_APIService;
    // Fixed at construction; part of every endpoint URL.
    const QString m_resourceName;
};

} // namespace VAD
