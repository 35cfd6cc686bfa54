#pragma once

#include "Odavu/ODREndSessionResponse.h"
#include "Odavu/ODRExternalUserAgentFlow.h"

// One open logout flow: matched against the post-logout redirect, state checked,
// and an "error" parameter is simply part of the response.
class ODREndSessionImplementation : public ODRExternalUserAgentFlow<ODREndSessionRequest, ODREndSessionResponse> {
public:
    explicit ODREndSessionImplementation(ODREndSessionRequest request) : ODRExternalUserAgentFlow(std::move(request)) {}

protected:
    std::optional<QUrl> redirectURL() const override { return m_request.postLogoutRedirectURL(); }
    Outcome outcomeForParameters(const QVariantMap &parameters) const override;
    std::optional<QString> cancelDescription() const override { return std::nullopt; }
};
