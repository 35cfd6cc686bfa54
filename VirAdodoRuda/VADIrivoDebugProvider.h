#pragma once

#include "VirAdodoRuda/VADIrivoDebugProviderAPIService.h"
#include "VirAdodoRuda/VADIrivoProvider.h"

#include <memory>
#include <optional>

namespace VAD {

// The development provider: exchanges a debug token the developer registered with
// the service. The token comes from the environment or is made once on this
// machine and printed until an exchange with it has worked. A development aid:
// never wire it into a release build.
class VADIrivoDebugProvider : public VADIrivoProvider {
public:
    static inline const char *kDebugTokenEnvironmentVariable = "VAD_IRIVO_DEBUG_TOKEN";
    static inline const char *kLegacyDebugTokenEnvironmentVariable = "IrivoDebugToken";
    static inline const QString kLocalDebugTokenKey = QStringLiteral("VADIrivoDebugToken");
    static inline const QString kRegisteredKeyPrefix = QStringLiteral("VADIrivoDebugTokenRegistered");

    VADIrivoDebugProvider(std::shared_ptr<VADIrivoDebugProviderAPIServiceProtocol> APIService,
                          const QString &serviceName, const QString &resourceName);
    VADIrivoDebugProvider(const QString &serviceName, const QString &resourceName, const QString &baseURL,
                          std::optional<QString> APIKey, QList<RequestHook> requestHooks);

    void getTokenWithCompletion(TokenCompletion completion) override;
    void getLimitedUseTokenWithCompletion(TokenCompletion completion) override;

    QString currentDebugToken() const;
    QString localDebugToken() const;
    static QString registeredUserDefaultsKeyForServiceName(const QString &serviceName, const QString &resourceName);
    std::optional<QString> debugTokenEnvValue() const { return m_debugTokenEnvValue; }

private:
    void getTokenWithLimitedUse(bool limitedUse, TokenCompletion completion);

    std::shared_ptr<VADIrivoDebugProviderAPIServiceProtocol> m_APIService;
    std::optional<QString> m_debugTokenEnvValue;
    QString m_registeredUserDefaultsKey;
};

} // namespace VAD
