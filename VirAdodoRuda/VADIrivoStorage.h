#pragma once

#include "VirAdodoRuda/VADIrivoToken.h"

#include "Promises/PMSPromise.h"

#include <memory>
#include <optional>

namespace VZV {
class VZVKeychainStorage;
}

namespace VAD {

class VADIrivoStorageProtocol {
public:
    virtual ~VADIrivoStorageProtocol() = default;
    // Fulfilled with the token written, or nothing after a removal.
    virtual PMS::PMSPromise<std::optional<VADIrivoToken>> setToken(const std::optional<VADIrivoToken> &token) = 0;
    virtual PMS::PMSPromise<std::optional<VADIrivoToken>> getToken() = 0;
};

// The last token, kept in the keychain so that it survives restarts.
class VADIrivoStorage : public VADIrivoStorageProtocol {
public:
    static inline const QString kServiceName = QStringLiteral("vev.irured.irivo_core.token_storage");

    VADIrivoStorage(const QString &tokenKey, std::shared_ptr<VZV::VZVKeychainStorage> keychainStorage,
                    const QString &accessGroup);
    VADIrivoStorage(const QString &tokenKey, const QString &accessGroup);

    PMS::PMSPromise<std::optional<VADIrivoToken>> setToken(const std::optional<VADIrivoToken> &token) override;
    PMS::PMSPromise<std::optional<VADIrivoToken>> getToken() override;

private:
    const QString m_tokenKey;
    std::shared_ptr<VZV::VZVKeychainStorage> m_keychainStorage;
    const QString m_accessGroup;
};

} // namespace VAD
