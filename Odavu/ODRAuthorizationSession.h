#pragma once

#include "Odavu/ODRAuthorizationResponse.h"
#include "Odavu/ODRExternalUserAgent.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// One open authorization flow: finishes at most once, with a response or an error.
class ODRAuthorizationSession : public ODRExternalUserAgentSession,
                                public std::enable_shared_from_this<ODRAuthorizationSession>
{
public:
    using Callback = std::function<void(std::optional<ODRAuthorizationResponse>, std::optional<tavi::Error>)>;

    explicit ODRAuthorizationSession(ODRAuthorizationRequest request);

    void presentAuthorizationWithExternalUserAgent(std::shared_ptr<ODRExternalUserAgent> externalUserAgent,
                                                   Callback callback);
    bool shouldHandleURL(const QUrl &URL) const;

    using ODRExternalUserAgentSession::resumeExternalUserAgentFlowWithURL;
    void cancelWithCompletion(std::function<void()> completion) override;
    bool resumeExternalUserAgentFlowWithURL(const QUrl &URL, tavi::Error *error) override;
    void failExternalUserAgentFlowWithError(const tavi::Error &error) override;

private:
    void didFinishWithResponse(std::optional<ODRAuthorizationResponse> response, std::optional<tavi::Error> error);
    std::shared_ptr<ODRExternalUserAgent> userAgent() const;
    bool isPending() const;

    const ODRAuthorizationRequest m_request;
    mutable std::mutex m_mutex;
    std::shared_ptr<ODRExternalUserAgent> m_externalUserAgent;
    Callback m_pendingauthorizationFlowCallback;
};
