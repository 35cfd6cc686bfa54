#pragma once

#include "Odavu/ODRExternalUserAgentRequest.h"
#include "Odavu/ODRExternalUserAgentSession.h"

#include <functional>
#include <memory>

// Shows a request to the user and later hands the redirect to the session.
class ODRExternalUserAgent {
public:
    virtual ~ODRExternalUserAgent() = default;

    // True when the user agent could be shown. The session is held weakly.
    virtual bool presentExternalUserAgentRequest(const ODRExternalUserAgentRequest &request,
                                                 const std::shared_ptr<ODRExternalUserAgentSession> &session) = 0;
    virtual void dismissExternalUserAgentAnimated(bool animated, std::function<void()> completion) = 0;
};
