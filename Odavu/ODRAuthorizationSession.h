#pragma once

#include "Odavu/ODRAuthorizationResponse.h"
#include "Odavu/ODRExternalUserAgentFlow.h"

// One open authorization flow. A redirect carrying "error" ends it with that OAuth
// error; otherwise the response's state must be the request's.
class ODRAuthorizationSession : public ODRExternalUserAgentFlow<ODRAuthorizationRequest, ODRAuthorizationResponse> {
public:
    explicit ODRAuthorizationSession(ODRAuthorizationRequest request) : ODRExternalUserAgentFlow(std::move(request)) {}

protected:
    std::optional<QUrl> redirectURL() const override { return m_request.redirectURL(); }
    Outcome outcomeForParameters(const QVariantMap &parameters) const override;
    std::optional<QString> cancelDescription() const override
    {
        return QStringLiteral("Authorization flow was cancelled.");
    }
};
