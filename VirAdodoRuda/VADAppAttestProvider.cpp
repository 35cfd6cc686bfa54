/*
 * Produces tokens by platform key attestation, with every token request running on one serial
 * queue. The stored key identifier and artifact pick a state. That state leads either to the first
 * handshake (make a key if none, fetch a challenge, attest, exchange the attestation for an
 * artifact and token, store the artifact) or to a refresh (fetch a challenge, sign an assertion
 * over artifact and challenge, exchange it for a token). Ordinary requests made while one is
 * running share it, and the sequence runs under a back-off wrapper. An invalid key or input, or a
 * 403 on attestation, wipes stored state and marks the error so the sequence can run again.
 */
#include "VirAdodoRuda/VADAppAttestProvider.h"

#include "VirAdodoRuda/DCAppAttestService.h"
#include "VirAdodoRuda/VADAppAttestRejectionError.h"
#include "VirAdodoRuda/VADIrivoErrorUtil.h"
#include "VirAdodoRuda/VADIrivoHTTPError.h"
#include "VirAdodoRuda/VADIrivoLogger.h"

#include <QCryptographicHash>

namespace VAD {

using PMS::PMSPromise;
using PMS::PMSResolution;
using PMS::PMSVoid;
using tavi::Error;
using TokenPromise = PMSPromise<VADIrivoToken>;
using KeyAttestation = std::tuple<VADAppAttestKeyAttestationResult, VADAppAttestAttestationResponse>;

namespace {
// userInfo key set to true on wrapped errors; together with the Irivo domain it is what
// isRejectionError tests.
const QString kRejectionMarker = QStringLiteral("VADAppAttestRejectionError");

// The platform's "invalid key" or "invalid input" beneath a failure.
std::optional<qint64> invalidKeyOrInputCode(const Error &error)
{
    // Only the error's underlying error is examined. Its code is returned just when it is in the
    // platform domain and is one of those two codes; anything else, including no underlying error,
    // gives nothing.
    const auto underlying = VADIrivoErrorUtil::underlyingError(error);
    if (underlying && underlying->domain == kDCErrorDomain &&
        (underlying->code == DCErrorInvalidKey || underlying->code == DCErrorInvalidInput))
        return underlying->code;
    return std::nullopt;
}
} // namespace

// The original failure is kept as the underlying error, so the recovery at the end of the token
// sequence can hand it back unwrapped; the code itself is the generic unknown one.
Error VADAppAttestRejectionError::initWithUnderlyingError(const Error &underlyingError)
{
    return Error(kVADIrivoErrorDomain, VADIrivoErrorCodeUnknown,
                 {{Error::underlyingErrorKey, QVariant::fromValue(underlyingError)}, {kRejectionMarker, true}});
}

// Both the domain and a true marker are needed: an Irivo error without the marker is not a
// rejection.
bool VADAppAttestRejectionError::isRejectionError(const Error &error)
{
    return error.domain == kVADIrivoErrorDomain && error.userInfo.value(kRejectionMarker).toBool();
}

std::optional<Error> VADAppAttestRejectionError::underlyingError(const Error &error)
{
    return VADIrivoErrorUtil::underlyingError(error);
}

// Always 32 bytes; used as the client data hash given to the platform.
QByteArray VADIrivoCryptoUtils::sha256HashFromData(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// The provider must be owned by a shared_ptr, since its methods call shared_from_this; this
// factory ensures that. The serial queue made here orders every read and write of the
// ongoing-operation fields.
std::shared_ptr<VADAppAttestProvider>
VADAppAttestProvider::create(std::shared_ptr<VADAppAttestService> appAttestService,
                             std::shared_ptr<VADAppAttestAPIServiceProtocol> APIService,
                             std::shared_ptr<VADAppAttestKeyIDStorageProtocol> keyIDStorage,
                             std::shared_ptr<VADAppAttestArtifactStorageProtocol> artifactStorage,
                             std::shared_ptr<VADIrivoBackoffWrapper> backoffWrapper)
{
    std::shared_ptr<VADAppAttestProvider> provider(new VADAppAttestProvider);
    provider->m_appAttestService = std::move(appAttestService);
    provider->m_APIService = std::move(APIService);
    provider->m_keyIDStorage = std::move(keyIDStorage);
    provider->m_artifactStorage = std::move(artifactStorage);
    provider->m_backoffWrapper = std::move(backoffWrapper);
    provider->m_queue = PMS::DispatchQueue::serial(QStringLiteral("vev.irured.VADAppAttestProvider"));
    return provider;
}

std::shared_ptr<VADAppAttestProvider> VADAppAttestProvider::create(const QString &serviceName,
                                                                   const QString &resourceName, const QString &baseURL,
                                                                   std::optional<QString> APIKey,
                                                                   const QString &keychainAccessGroup,
                                                                   QList<RequestHook> requestHooks)
{
    // Key identifier storage and artifact storage share one suffix, so they pair up per service
    // and resource.
    const QString suffix = storageKeySuffixWithServiceName(serviceName, resourceName);
    auto api = std::make_shared<VADIrivoAPIService>(VADIrivoAPIService::ephemeralSession(), baseURL, std::move(APIKey),
                                                    std::move(requestHooks));
    return create(DCAppAttestService::sharedService(), std::make_shared<VADAppAttestAPIService>(api, resourceName),
                  std::make_shared<VADAppAttestKeyIDStorage>(suffix),
                  std::make_shared<VADAppAttestArtifactStorage>(suffix, keychainAccessGroup),
                  std::make_shared<VADIrivoBackoffWrapper>());
}

// Service "svc" and resource "res" give "svc.res".
QString VADAppAttestProvider::storageKeySuffixWithServiceName(const QString &serviceName, const QString &resourceName)
{
    return QStringLiteral("%1.%2").arg(serviceName, resourceName);
}

void VADAppAttestProvider::getTokenWithCompletion(TokenCompletion completion)
{
    getTokenWithLimitedUse(false, std::move(completion));
}

void VADAppAttestProvider::getLimitedUseTokenWithCompletion(TokenCompletion completion)
{
    getTokenWithLimitedUse(true, std::move(completion));
}

// The completion always runs on the main queue, with exactly one of token and error set.
void VADAppAttestProvider::getTokenWithLimitedUse(bool limitedUse, TokenCompletion completion)
{
    getTokenWithLimitedUse(limitedUse)
        .observeOnQueue(
            PMS::DispatchQueue::main(), [completion](const VADIrivoToken &token) { completion(token, std::nullopt); },
            [completion](const Error &error) { completion(std::nullopt, error); });
}

TokenPromise VADAppAttestProvider::getTokenWithLimitedUse(bool limitedUse)
{
    auto self = shared_from_this();
    // Runs on the serial queue, so the check and the setting of the ongoing operation cannot
    // interleave between callers. Two ordinary requests share one promise. If either side is
    // limited-use, the newcomer waits for the running one to succeed and then calls this method
    // again from the start.
    return TokenPromise::do_(m_queue, [self, limitedUse]() -> TokenPromise {
        if (self->m_ongoingGetTokenOperation) {
            if (!self->m_ongoingGetTokenOperationLimitedUse && !limitedUse)
                return *self->m_ongoingGetTokenOperation;
            // Limited-use and ordinary requests do not share: this one waits and runs its own.
            return self->m_ongoingGetTokenOperation->then(self->m_queue, [self, limitedUse](const VADIrivoToken &) {
                return self->getTokenWithLimitedUse(limitedUse);
            });
        }
        // Recorded before the operation starts; it is read only while an operation is stored.
        self->m_ongoingGetTokenOperationLimitedUse = limitedUse;
        auto operation = self->createGetTokenSequenceWithBackoffPromiseWithLimitedUse(limitedUse)
                             .then(self->m_queue,
                                   [self](const VADIrivoToken &token) {
                                       // Cleared here on success and below on failure, so the next
                                       // call starts a new sequence instead of reusing a finished
                                       // one.
                                       self->m_ongoingGetTokenOperation.reset();
                                       return token;
                                   })
                             .recover(self->m_queue, [self](const Error &error) {
                                 self->m_ongoingGetTokenOperation.reset();
                                 return PMSResolution<VADIrivoToken>(error);
                             });
        // Stored after the chain is built; the clearing steps are queued on this same serial
        // queue, so they can only run once this block has returned.
        self->m_ongoingGetTokenOperation = operation;
        return operation;
    });
}

TokenPromise VADAppAttestProvider::createGetTokenSequenceWithBackoffPromiseWithLimitedUse(bool limitedUse)
{
    auto self = shared_from_this();
    // A factory is handed over rather than a promise, so the wrapper can build a fresh sequence
    // each time it runs the operation.
    return m_backoffWrapper->applyBackoffToOperation<VADIrivoToken>(
        [self, limitedUse] { return self->createGetTokenSequencePromiseWithLimitedUse(limitedUse); },
        VADIrivoBackoffWrapper::defaultIrivoProviderErrorHandler());
}

TokenPromise VADAppAttestProvider::createGetTokenSequencePromiseWithLimitedUse(bool limitedUse)
{
    auto self = shared_from_this();
    const auto queue = m_queue;
    // The predicate accepts only rejection errors, that is, failures after which the stored key
    // and artifact were just wiped, so any further attempt starts again with nothing stored.
    return TokenPromise::attempts(
               queue, 1, 0,
               [](qint64, const Error &error) { return VADAppAttestRejectionError::isRejectionError(error); },
               [self, queue, limitedUse] {
                   return self->attestationState().then(
                       queue, [self, limitedUse](const VADAppAttestProviderState &state) {
                           // SupportedInitial and KeyGenerated both run the handshake; with no
                           // stored key identifier, a new key is generated first. KeyRegistered
                           // falls through to a refresh, and attestationState only gives that
                           // state with both a key identifier and an artifact.
                           switch (state.state) {
                           case VADAppAttestProviderState::Unsupported:
                               VADIrivoLogMessage(7001, VADIrivoLogLevelDebug,
                                                  QStringLiteral("App Attest is not supported."));
                               // attestationState sets this error whenever it reports Unsupported.
                               return TokenPromise::resolvedWith(*state.appAttestUnsupportedError);
                           case VADAppAttestProviderState::SupportedInitial:
                           case VADAppAttestProviderState::KeyGenerated:
                               return self->initialHandshakeWithKeyID(state.appAttestKeyID, limitedUse);
                           case VADAppAttestProviderState::KeyRegistered: break;
                           }
                           return self->refreshTokenWithKeyID(*state.appAttestKeyID, *state.attestationArtifact,
                                                              limitedUse);
                       });
               })
        .recover(queue, [](const Error &error) {
            // A rejection error still left after the attempts is unwrapped, so callers see the
            // original platform or HTTP error rather than the marker.
            if (VADAppAttestRejectionError::isRejectionError(error))
                return PMSResolution<VADIrivoToken>(*VADAppAttestRejectionError::underlyingError(error));
            return PMSResolution<VADIrivoToken>(error);
        });
}

// Unsupported is decided by the platform service alone, without touching storage. A failed key
// identifier lookup gives a default-constructed state with no key identifier or artifact. A key
// with no artifact, or a failed artifact lookup, gives KeyGenerated; a key with an artifact gives
// KeyRegistered.
PMSPromise<VADAppAttestProviderState> VADAppAttestProvider::attestationState()
{
    using StatePromise = PMSPromise<VADAppAttestProviderState>;
    // Read without blocking any thread: each answer continues the chain.
    if (!m_appAttestService->isSupported()) {
        VADAppAttestProviderState state;
        state.state = VADAppAttestProviderState::Unsupported;
        state.appAttestUnsupportedError =
            VADIrivoErrorUtil::unsupportedAttestationProvider(QStringLiteral("AppAttestProvider"));
        return StatePromise::resolvedWith(state);
    }
    auto artifactStorage = m_artifactStorage;
    const auto queue = m_queue;
    return m_keyIDStorage->getAppAttestKeyID()
        .then(queue,
              [artifactStorage, queue](const QString &keyID) {
                  VADAppAttestProviderState generated;
                  generated.state = VADAppAttestProviderState::KeyGenerated;
                  generated.appAttestKeyID = keyID;
                  return artifactStorage->getArtifactForKey(keyID)
                      .then(queue,
                            [generated](const std::optional<QByteArray> &artifact) {
                                if (!artifact)
                                    return generated;
                                VADAppAttestProviderState registered = generated;
                                registered.state = VADAppAttestProviderState::KeyRegistered;
                                registered.attestationArtifact = artifact;
                                return registered;
                            })
                      .recover(queue, [generated](const Error &) { return generated; });
              })
        .recover(queue, [](const Error &) { return VADAppAttestProviderState{}; });
}

TokenPromise VADAppAttestProvider::initialHandshakeWithKeyID(const std::optional<QString> &keyID, bool limitedUse)
{
    auto self = shared_from_this();
    return attestKeyGenerateIfNeededWithID(keyID, limitedUse).then(m_queue, [self](const KeyAttestation &attested) {
        // Takes the key identifier from the attestation result, which may have been newly
        // generated, not the one passed in.
        return self->saveArtifactAndGetIrivoTokenFromResponse(std::get<1>(attested), std::get<0>(attested).keyID);
    });
}

PMSPromise<KeyAttestation> VADAppAttestProvider::attestKeyGenerateIfNeededWithID(const std::optional<QString> &keyID,
                                                                                 bool limitedUse)
{
    auto self = shared_from_this();
    const auto queue = m_queue;
    using Result = VADAppAttestKeyAttestationResult;
    // The challenge request and the key lookup or generation run together, and both must succeed
    // before the key is attested over the challenge. The first recovery sits before the
    // attestation request, so only failures up to platform attestation are checked for an invalid
    // key or input.
    return PMS::PMSPromiseAll(queue, m_APIService->getRandomChallenge(), generateAppAttestKeyIDIfNeeded(keyID))
        .then(queue,
              [self](const std::tuple<QByteArray, QString> &both) {
                  return self->attestKey(std::get<1>(both), std::get<0>(both));
              })
        .recover(queue, [self](const Error &error) { return self->resetOnInvalidKeyOrInput<Result>(7002, error); })
        .then(queue,
              [self, queue, limitedUse](const Result &result) {
                  return self->m_APIService
                      ->attestKeyWithAttestation(result.attestation, result.keyID, result.challenge, limitedUse)
                      .then(queue, [result](const VADAppAttestAttestationResponse &response) {
                          return KeyAttestation(result, response);
                      });
              })
        .recover(queue, [self](const Error &error) {
            // Any failure up to here reaches this step, but only an HTTP 403 wipes the stored
            // attestation; other errors pass on unchanged.
            if (VADIrivoHTTPError::statusCode(error) != std::optional<int>(403))
                return PMSResolution<KeyAttestation>(error);
            VADIrivoLogMessage(
                7002, VADIrivoLogLevelDebug,
                QStringLiteral("App Attest attestation was rejected by backend. The existing attestation "
                               "will be reset."));
            return self->resetAndRejectWith<KeyAttestation>(error);
        });
}

PMSPromise<QString> VADAppAttestProvider::generateAppAttestKeyIDIfNeeded(const std::optional<QString> &keyID)
{
    // A stored identifier is reused with no platform or storage call.
    if (keyID)
        return PMSPromise<QString>::resolvedWith(*keyID);
    return generateAppAttestKey();
}

PMSPromise<QString> VADAppAttestProvider::generateAppAttestKey()
{
    auto service = m_appAttestService;
    auto keyIDStorage = m_keyIDStorage;
    return PMSPromise<QString>::wrapObjectOrErrorCompletion(
               m_queue,
               [service](auto handler) {
                   service->generateKeyWithCompletionHandler(
                       [handler](std::optional<QString> keyId, std::optional<Error> error) {
                           // A reported success without a key identifier, or with an empty one,
                           // becomes an unknown system failure, so from here an absent key always
                           // comes with an error.
                           if (!error && (!keyId || keyId->isEmpty()))
                               error = Error(kDCErrorDomain, DCErrorUnknownSystemFailure);
                           handler(keyId.value_or(QString()), error);
                       });
               })
        .recover(m_queue,
                 [](const Error &error) {
                     // Every platform failure, including that one, is wrapped as a key-generation
                     // failure.
                     return PMSResolution<QString>(VADIrivoErrorUtil::appAttestGenerateKeyFailedWithError(error));
                 })
        .then(m_queue, [keyIDStorage](const QString &keyID) {
            // The new identifier is stored before it is handed on, so a later state read finds it
            // even if attestation then fails.
            return keyIDStorage->setAppAttestKeyID(keyID).then(
                [keyID](const std::optional<QString> &) { return keyID; });
        });
}

PMSPromise<VADAppAttestKeyAttestationResult> VADAppAttestProvider::attestKey(const QString &keyID,
                                                                             const QByteArray &challenge)
{
    auto service = m_appAttestService;
    // The platform attests the SHA-256 of the challenge, while the result keeps the raw challenge
    // for the request to the server.
    const QByteArray clientDataHash = VADIrivoCryptoUtils::sha256HashFromData(challenge);
    return PMSPromise<QByteArray>::wrapObjectOrErrorCompletion(
               m_queue,
               [service, keyID, clientDataHash](auto handler) {
                   service->attestKey(keyID, clientDataHash,
                                      [handler](std::optional<QByteArray> data, std::optional<Error> error) {
                                          handler(data.value_or(QByteArray()), error);
                                      });
               })
        .recover(m_queue,
                 [keyID, clientDataHash](const Error &error) {
                     // Wrapped together with the key identifier and the hash that were given to
                     // the platform.
                     return PMSResolution<QByteArray>(
                         VADIrivoErrorUtil::appAttestAttestKeyFailedWithError(error, keyID, clientDataHash));
                 })
        .then(m_queue, [keyID, challenge](const QByteArray &attestation) {
            return VADAppAttestKeyAttestationResult{keyID, challenge, attestation};
        });
}

TokenPromise
VADAppAttestProvider::saveArtifactAndGetIrivoTokenFromResponse(const VADAppAttestAttestationResponse &response,
                                                               const QString &keyID)
{
    // The artifact is stored under its key identifier before the token is handed on; the storage
    // call's own value is ignored.
    return m_artifactStorage->setArtifact(response.artifact, keyID)
        .then(m_queue, [response](const std::optional<QByteArray> &) { return response.token; });
}

TokenPromise VADAppAttestProvider::refreshTokenWithKeyID(const QString &keyID, const QByteArray &artifact,
                                                         bool limitedUse)
{
    auto self = shared_from_this();
    const auto queue = m_queue;
    // Each refresh fetches its own challenge; no challenge is reused.
    return m_APIService->getRandomChallenge()
        .then(queue,
              [self, keyID, artifact](const QByteArray &challenge) {
                  return self->generateAssertionWithKeyID(keyID, artifact, challenge);
              })
        .then(queue, [self, limitedUse](const VADAppAttestAssertionData &data) {
            // An HTTP error here resets nothing: it goes to the back-off gate.
            return self->m_APIService->getIrivoTokenWithArtifact(data.artifact, data.challenge, data.assertion,
                                                                 limitedUse);
        });
}

PMSPromise<VADAppAttestAssertionData> VADAppAttestProvider::generateAssertionWithKeyID(const QString &keyID,
                                                                                       const QByteArray &artifact,
                                                                                       const QByteArray &challenge)
{
    auto self = shared_from_this();
    auto service = m_appAttestService;
    const auto queue = m_queue;
    // The hash covers the artifact bytes followed by the challenge bytes: artifact "AB" and
    // challenge "CD" hash "ABCD".
    const QByteArray clientDataHash = VADIrivoCryptoUtils::sha256HashFromData(artifact + challenge);
    return PMSPromise<QByteArray>::wrapObjectOrErrorCompletion(
               queue,
               [service, keyID, clientDataHash](auto handler) {
                   service->generateAssertion(keyID, clientDataHash,
                                              [handler](std::optional<QByteArray> data, std::optional<Error> error) {
                                                  handler(data.value_or(QByteArray()), error);
                                              });
               })
        .recover(queue,
                 [self, keyID, clientDataHash](const Error &platformError) {
                     const Error error = VADIrivoErrorUtil::appAttestGenerateAssertionFailedWithError(
                         platformError, keyID, clientDataHash);
                     // Only an invalid key or input wipes storage here; code 7002 marks the same
                     // case during attestation.
                     return self->resetOnInvalidKeyOrInput<QByteArray>(7003, error);
                 })
        .then(queue, [challenge, artifact](const QByteArray &assertion) {
            return VADAppAttestAssertionData{challenge, artifact, assertion};
        });
}

template<class T>
PMSResolution<T> VADAppAttestProvider::resetAndRejectWith(const Error &error)
{
    // Storage is wiped first, and only then is the marked error returned, so a retry reads the
    // wiped state.
    return resetAttestation().then(m_queue, [error](const PMSVoid &) {
        return PMSResolution<T>(VADAppAttestRejectionError::initWithUnderlyingError(error));
    });
}

template<class T>
PMSResolution<T> VADAppAttestProvider::resetOnInvalidKeyOrInput(qint64 messageCode, const Error &error)
{
    // Any other error is passed through untouched, with no log and no reset.
    const auto code = invalidKeyOrInputCode(error);
    if (!code)
        return PMSResolution<T>(error);
    VADIrivoLogMessage(messageCode, VADIrivoLogLevelDebug,
                       QStringLiteral("App Attest invalid key/input; the existing attestation will be reset. DC Error "
                                      "Code: %1.")
                           .arg(*code));
    return resetAndRejectWith<T>(error);
}

// Clears the key identifier first, then the artifact, passing an empty key identifier because
// removal ignores it, and ends with an empty value.
PMSPromise<PMSVoid> VADAppAttestProvider::resetAttestation()
{
    auto artifactStorage = m_artifactStorage;
    return m_keyIDStorage->setAppAttestKeyID(std::nullopt)
        .then(m_queue,
              [artifactStorage](const std::optional<QString> &) {
                  return artifactStorage->setArtifact(std::nullopt, QString());
              })
        .then(m_queue, [](const std::optional<QByteArray> &) {});
}

} // namespace VAD
