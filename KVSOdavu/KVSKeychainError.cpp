/*
 * Builds errors in the keychain domain, each with the payload its code needs: a raw status, an
 * item name, a redirect URI or the session. Errors without a payload carry only domain and code.
 * codeFromRaw keeps only the contiguous range from unhandled to failedToSetPassword.
 */
#include "KVSOdavu/KVSKeychainError.h"

#include "KVSOdavu/KVSAuthSession.h"

namespace KVSKeychainError {

std::optional<Code> codeFromRaw(qint64 raw)
{
    // Example: 10 maps to failedToSetPassword, while 11 and -1 give nullopt.
    if (raw < unhandled || raw > failedToSetPassword)
        return std::nullopt;
    return static_cast<Code>(raw);
}

tavi::Error unhandledStatus(qint32 status)
{
    return tavi::Error(domain, unhandled, {{QStringLiteral("status"), status}});
}

tavi::Error withItemName(Code code, const QString &itemName)
{
    return tavi::Error(domain, code, {{QStringLiteral("itemName"), itemName}});
}

tavi::Error withoutPayload(Code code)
{
    return tavi::Error(domain, code);
}

tavi::Error redirectURINotURL(const QString &redirectURI)
{
    return tavi::Error(domain, failedToConvertRedirectURItoURL, {{QStringLiteral("redirectURI"), redirectURI}});
}

tavi::Error responseStringNotCreated(const std::shared_ptr<KVSAuthSession> &session)
{
    return tavi::Error(domain, failedToCreateResponseStringFromAuthSession,
                       {{QStringLiteral("authSession"), QVariant::fromValue(session)}});
}

} // namespace KVSKeychainError
