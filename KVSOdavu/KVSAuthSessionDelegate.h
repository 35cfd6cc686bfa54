#pragma once

#include "platform/core/Error.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

class KVSAuthSession;

// Lets the owner of a session add refresh parameters and replace authorization
// errors before they are reported. Both are optional.
class KVSAuthSessionDelegate {
public:
    virtual ~KVSAuthSessionDelegate() = default;

    virtual std::optional<QVariantMap> additionalTokenRefreshParametersForAuthSession(KVSAuthSession &)
    {
        return std::nullopt;
    }
    virtual bool respondsToUpdateError() const { return false; }
    // Must call `completion` exactly once, from any thread; nullopt keeps the original.
    virtual void updateErrorForAuthSession(KVSAuthSession &, const tavi::Error &originalError,
                                           std::function<void(std::optional<tavi::Error>)> completion)
    {
        completion(originalError);
    }
};
