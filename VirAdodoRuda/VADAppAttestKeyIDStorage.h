#pragma once

#include "Promises/PMSPromise.h"

#include <QString>

#include <memory>
#include <optional>

namespace VZV {
class VZVUserDefaults;
}

namespace VAD {

class VADAppAttestKeyIDStorageProtocol {
public:
    virtual ~VADAppAttestKeyIDStorageProtocol() = default;
    // Nothing removes the entry. Fulfilled with what was stored.
    virtual PMS::PMSPromise<std::optional<QString>> setAppAttestKeyID(const std::optional<QString> &keyID) = 0;
    // Rejected with "App attest key ID not found." when there is none.
    virtual PMS::PMSPromise<QString> getAppAttestKeyID() = 0;
};

class VADAppAttestKeyIDStorage : public VADAppAttestKeyIDStorageProtocol {
public:
    static inline const QString kSuiteName = QStringLiteral("com.zuvaroda.VADAppAttestKeyIDStorage");

    explicit VADAppAttestKeyIDStorage(const QString &keySuffix);
    PMS::PMSPromise<std::optional<QString>> setAppAttestKeyID(const std::optional<QString> &keyID) override;
    PMS::PMSPromise<QString> getAppAttestKeyID() override;
    QString keyIDStorageKey() const;

private:
    const QString m_keySuffix;
    std::shared_ptr<VZV::VZVUserDefaults> m_userDefaults;
};

} // namespace VAD
