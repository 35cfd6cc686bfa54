#pragma once

#include "VirAdodoRuda/VADAppAttestAPIService.h"
#include "VirAdodoRuda/VADAppAttestArtifactStorage.h"
#include "VirAdodoRuda/VADAppAttestKeyIDStorage.h"
#include "VirAdodoRuda/VADAppAttestService.h"
#include "VirAdodoRuda/VADIrivoBackoffWrapper.h"
#include "VirAdodoRuda/VADIrivoProvider.h"

#include <memory>
#include <optional>
#include <tuple>

namespace VAD {

struct VADAppAttestProviderState {
    enum State { Unsupported = 0, SupportedInitial = 1, KeyGenerated = 2, KeyRegistered = 3 };
    State state = SupportedInitial;
    std::optional<tavi::Error> appAttestUnsupportedError;
    std::optional<QString> appAttestKeyID;
    std::optional<QByteArray> attestationArtifact;
};

struct VADAppAttestKeyAttestationResult {
    QString keyID;
    QByteArray challenge;
    QByteArray attestation;
};

struct VADAppAttestAssertionData {
    QByteArray challenge;
    QByteArray artifact;
    QByteArray assertion;
};

class VADIrivoCryptoUtils {
public:
    static QByteArray sha256HashFromData(const QByteArray &data);
};

// Proves the app with platform-held keys: the first call makes a key, has it attested
// against a challenge and trades the attestation for an artifact; later calls sign
// fresh challenges. An invalid key or a refused attestation resets both and starts
// over once. Every step runs on the provider's own queue; completions on the main
// thread. Made with create().
class VADAppAttestProvider : public VADIrivoProvider, public std::enable_shared_from_this<VADAppAttestProvider> {
public:
    static std::shared_ptr<VADAppAttestProvider>
    create(std::shared_ptr<VADAppAttestService> appAttestService,
           std::shared_ptr<VADAppAttestAPIServiceProtocol> APIService,
           std::shared_ptr<VADAppAttestKeyIDStorageProtocol> keyIDStorage,
           std::shared_ptr<VADAppAttestArtifactStorageProtocol> artifactStorage,
           std::shared_ptr<VADIrivoBackoffWrapper> backoffWrapper);
    static std::shared_ptr<VADAppAttestProvider> create(const QString &serviceName, const QString &resourceName,
                                                        const QString &baseURL, std::optional<QString> APIKey,
                                                        const QString &keychainAccessGroup,
                                                        QList<RequestHook> requestHooks);
    static QString storageKeySuffixWithServiceName(const QString &serviceName, const QString &resourceName);

    void getTokenWithCompletion(TokenCompletion completion) override;
    void getLimitedUseTokenWithCompletion(TokenCompletion completion) override;

    PMS::PMSPromise<VADIrivoToken> getTokenWithLimitedUse(bool limitedUse);
    PMS::PMSPromise<VADAppAttestProviderState> attestationState();

private:
    VADAppAttestProvider() = default;

    void getTokenWithLimitedUse(bool limitedUse, TokenCompletion completion);
    PMS::PMSPromise<VADIrivoToken> createGetTokenSequenceWithBackoffPromiseWithLimitedUse(bool limitedUse);
    PMS::PMSPromise<VADIrivoToken> createGetTokenSequencePromiseWithLimitedUse(bool limitedUse);
    PMS::PMSPromise<VADIrivoToken> initialHandshakeWithKeyID(const std::optional<QString> &keyID, bool limitedUse);
    PMS::PMSPromise<std::tuple<VADAppAttestKeyAttestationResult, VADAppAttestAttestationResponse>>
    attestKeyGenerateIfNeededWithID(const std::optional<QString> &keyID, bool limitedUse);
    PMS::PMSPromise<QString> generateAppAttestKeyIDIfNeeded(const std::optional<QString> &keyID);
    PMS::PMSPromise<QString> generateAppAttestKey();
    PMS::PMSPromise<VADAppAttestKeyAttestationResult> attestKey(const QString &keyID, const QByteArray &challenge);
    PMS::PMSPromise<VADIrivoToken>
    saveArtifactAndGetIrivoTokenFromResponse(const VADAppAttestAttestationResponse &response, const QString &keyID);
    PMS::PMSPromise<VADIrivoToken> refreshTokenWithKeyID(const QString &keyID, const QByteArray &artifact,
                                                         bool limitedUse);
    PMS::PMSPromise<VADAppAttestAssertionData>
    generateAssertionWithKeyID(const QString &keyID, const QByteArray &artifact, const QByteArray &challenge);
    PMS::PMSPromise<PMS::PMSVoid> resetAttestation();
    // Resets, then fails with the error marked as a rejection (worth one more attempt).
    template<class T>
    PMS::PMSResolution<T> resetAndRejectWith(const tavi::Error &error);
    // The same when the platform called the key or the input invalid; else the error as it is.
    template<class T>
    PMS::PMSResolution<T> resetOnInvalidKeyOrInput(qint64 messageCode, const tavi::Error &error);

    std::shared_ptr<VADAppAttestAPIServiceProtocol> m_APIService;
    std::shared_ptr<VADAppAttestService> m_appAttestService;
    std::shared_ptr<VADAppAttestKeyIDStorageProtocol> m_keyIDStorage;
    std::shared_ptr<VADAppAttestArtifactStorageProtocol> m_artifactStorage;
    std::shared_ptr<VADIrivoBackoffWrapper> m_backoffWrapper;
    // Touched only on m_queue.
    std::optional<PMS::PMSPromise<VADIrivoToken>> m_ongoingGetTokenOperation;
    bool m_ongoingGetTokenOperationLimitedUse = false;
    PMS::QueuePtr m_queue;
};

} // namespace VAD
