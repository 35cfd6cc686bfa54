/*
 * Trades a debug token for a service token. VADIrivoDebugProviderAPIService builds a JSON body
 * from the debug token and the limited-use flag, posts it to the resource's exchangeDebugToken
 * endpoint and parses the answer into a token. VADIrivoDebugProvider takes the debug token from
 * one of two environment variables, else from a generated value kept in user defaults. For each
 * service and resource it stores whether an exchange succeeded; that flag decides whether the
 * constructor logs the local token, and a failed exchange clears it.
 */
#include "VirAdodoRuda/VADIrivoDebugProvider.h"

#include "VirAdodoRuda/VADIrivoErrorUtil.h"
#include "VirAdodoRuda/VADIrivoLogger.h"

#include "VazaraVudorazev/VZVUserDefaults.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

namespace VAD {

using PMS::PMSPromise;
using PMS::PMSResolution;
using tavi::Error;

VADIrivoDebugProviderAPIService::VADIrivoDebugProviderAPIService(std::shared_ptr<VADIrivoAPIServiceProtocol> APIService,
                                                                 const QString &resourceName)
    : m_APIService(std::move(APIService)),
      m_resourceName(resourceName)
{
}

PMSPromise<QByteArray> VADIrivoDebugProviderAPIService::HTTPBodyWithDebugToken(const QString &debugToken,
                                                                               bool limitedUse)
{
    // An empty token is refused before any request is made.
    if (debugToken.isEmpty())
        return PMSPromise<QByteArray>::resolvedWith(
            VADIrivoErrorUtil::errorWithFailureReason(QStringLiteral("Debug token must not be empty.")));
    // Built on a utility queue; for example {"debug_token":"abc","limited_use":false} in compact
    // form.
    return PMSPromise<QByteArray>::do_(
        PMS::DispatchQueue::global(PMS::DispatchQueue::QualityOfService::Utility), [debugToken, limitedUse] {
            return QJsonDocument(QJsonObject{{QStringLiteral("debug_token"), debugToken},
                                             {QStringLiteral("limited_use"), limitedUse}})
                .toJson(QJsonDocument::Compact);
        });
}

PMSPromise<VADIrivoToken> VADIrivoDebugProviderAPIService::irivoTokenWithDebugToken(const QString &debugToken,
                                                                                    bool limitedUse)
{
    auto api = m_APIService;
    // The URL has the form "<base>/<resourceName>:exchangeDebugToken", with the resource name
    // inserted unchanged.
    const QUrl url(QStringLiteral("%1/%2:exchangeDebugToken").arg(api->baseURL(), m_resourceName));
    return HTTPBodyWithDebugToken(debugToken, limitedUse)
        .then([api, url](const QByteArray &body) {
            // Runs only when the body was built, so an empty debug token never reaches the
            // network.
            return api->sendRequestWithURL(url, "POST", body, {{"Content-Type", "application/json"}});
        })
        .then([api](const VADURLSessionDataResponse &response) { return api->irivoTokenWithAPIResponse(response); });
}

VADIrivoDebugProvider::VADIrivoDebugProvider(std::shared_ptr<VADIrivoDebugProviderAPIServiceProtocol> APIService,
                                             const QString &serviceName, const QString &resourceName)
    : m_APIService(std::move(APIService)),
      m_registeredUserDefaultsKey(registeredUserDefaultsKeyForServiceName(serviceName, resourceName))
{
    const QString first = QString::fromLatin1(kDebugTokenEnvironmentVariable);
    const QString second = QString::fromLatin1(kLegacyDebugTokenEnvironmentVariable);
    const QString firstValue = qEnvironmentVariable(kDebugTokenEnvironmentVariable);
    const bool secondSet = qEnvironmentVariableIsSet(kLegacyDebugTokenEnvironmentVariable);
    // An empty value in the first variable counts as unset and lets the second variable or the
    // stored token take over.
    if (!firstValue.isEmpty()) {
        m_debugTokenEnvValue = firstValue;
        if (secondSet) {
            VADIrivoLogMessage(4003, VADIrivoLogLevelWarning,
                               QStringLiteral("The environment variables %1 and %2 are both set; using the debug token "
                                              "specified in %3 and ignoring the value of %4.")
                                   .arg(first, second, first, second));
        } else {
            VADIrivoLogMessage(
                4002, VADIrivoLogLevelDebug,
                QStringLiteral("Using the debug token specified in the environment variable %1.").arg(first));
        }
    } else if (secondSet) {
        m_debugTokenEnvValue = qEnvironmentVariable(kLegacyDebugTokenEnvironmentVariable);
        VADIrivoLogMessage(
            4003, VADIrivoLogLevelDebug,
            QStringLiteral("Using the debug token specified in the environment variable %1.").arg(second));
    } else if (!VZV::VZVUserDefaults::standardUserDefaults()->boolForKey(m_registeredUserDefaultsKey)) {
        VADIrivoLogMessage(4001, VADIrivoLogLevelWarning,
                           QStringLiteral("Red Irivo debug token: '%1'.").arg(localDebugToken()));
    }
}

VADIrivoDebugProvider::VADIrivoDebugProvider(const QString &serviceName, const QString &resourceName,
                                             const QString &baseURL, std::optional<QString> APIKey,
                                             QList<RequestHook> requestHooks)
    : VADIrivoDebugProvider(std::make_shared<VADIrivoDebugProviderAPIService>(
                                std::make_shared<VADIrivoAPIService>(VADIrivoAPIService::ephemeralSession(), baseURL,
                                                                     std::move(APIKey), std::move(requestHooks)),
                                resourceName),
                            serviceName, resourceName)
{
}

QString VADIrivoDebugProvider::registeredUserDefaultsKeyForServiceName(const QString &serviceName,
                                                                       const QString &resourceName)
{
    // Example: service "app" with resource "projects/1/apps/2" gives
    // "<prefix>_app_projects_1_apps_2"; an empty piece becomes "default".
    QString resource = QString(resourceName).replace(QLatin1Char('/'), QLatin1Char('_'));
    return QStringLiteral("%1_%2_%3")
        .arg(kRegisteredKeyPrefix, serviceName.isEmpty() ? QStringLiteral("default") : serviceName,
             resource.isEmpty() ? QStringLiteral("default") : resource);
}

QString VADIrivoDebugProvider::localDebugToken() const
{
    auto defaults = VZV::VZVUserDefaults::standardUserDefaults();
    // The first call stores an uppercase UUID without braces, and every later call returns that
    // stored value.
    const QString stored = defaults->objectForKey(kLocalDebugTokenKey).toString();
    if (!stored.isEmpty())
        return stored;
    const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    defaults->setObject(token, kLocalDebugTokenKey);
    return token;
}

QString VADIrivoDebugProvider::currentDebugToken() const
{
    // Read on each call, so the environment value always beats the stored token.
    return m_debugTokenEnvValue ? *m_debugTokenEnvValue : localDebugToken();
}

void VADIrivoDebugProvider::getTokenWithCompletion(TokenCompletion completion)
{
    getTokenWithLimitedUse(false, std::move(completion));
}

void VADIrivoDebugProvider::getLimitedUseTokenWithCompletion(TokenCompletion completion)
{
    getTokenWithLimitedUse(true, std::move(completion));
}

void VADIrivoDebugProvider::getTokenWithLimitedUse(bool limitedUse, TokenCompletion completion)
{
    auto api = m_APIService;
    const std::optional<QString> envToken = m_debugTokenEnvValue;
    // The callbacks capture copies and no pointer to this, so the chain can finish after the
    // provider is gone.
    const QString registeredKey = m_registeredUserDefaultsKey;
    // Taken before the chain starts, on the calling thread, so a first-time local token is written
    // to user defaults here.
    const QString token = currentDebugToken();
    PMSPromise<QString>::do_([token] { return token; })
        .then([api, limitedUse](const QString &debugToken) {
            return api->irivoTokenWithDebugToken(debugToken, limitedUse);
        })
        .then([registeredKey, completion](const VADIrivoToken &irivoToken) {
            // Marks the registration, which stops the constructor logging the local token for this
            // key in later instances.
            VZV::VZVUserDefaults::standardUserDefaults()->setBool(true, registeredKey);
            completion(irivoToken, std::nullopt);
        })
        .catch_([registeredKey, completion](const Error &error) {
            VADIrivoLogMessage(4004, VADIrivoLogLevelDebug,
                               QStringLiteral("Failed to exchange debug token to app check token: %1")
                                   .arg(VADIrivoErrorUtil::failureReason(error)));
            // An unreachable service says nothing about the token's registration.
            if (error.code != VADIrivoErrorCodeServerUnreachable)
                VZV::VZVUserDefaults::standardUserDefaults()->removeObjectForKey(registeredKey);
            // The completion runs exactly once, with either a token or an error and never both.
            completion(std::nullopt, error);
        });
}

} // namespace VAD
