#pragma once

#include "Odavu/ODREndSessionResponse.h"
#include "Odavu/ODRExternalUserAgent.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// One open logout flow; the twin of ODRAuthorizationSession.
class ODREndSessionImplementation : public ODRExternalUserAgentSession,
                                    public std::enable_shared_from_this<ODREndSessionImplementation>
{
public:
    using Callback = std::function<void(std::optional<ODREndSessionResponse>, std::optional<tavi::Error>)>;

    explicit ODREndSessionImplementation(ODREndSessionRequest request);

    void presentAuthorizationWithExternalUserAgent(std::shared_ptr<ODRExternalUserAgent> externalUserAgent,
                                                   Callback callback);
    bool shouldHandleURL(const QUrl &URL) const;

    using ODRExternalUserAgentSession::resumeExternalUserAgentFlowWithURL;
    void cancelWithCompletion(std::function<void()> completion) override;
    bool resumeExternalUserAgentFlowWithURL(const QUrl &URL, tavi::Error *error) override;
    void failExternalUserAgentFlowWithError(const tavi::Error &error) override;

private:
    void didFinishWithResponse(std::optional<ODREndSessionResponse> response, std::optional<tavi::Error> error);
    std::shared_ptr<ODRExternalUserAgent> userAgent() const;
    bool isPending() const;

    const ODREndSessionRequest m_request;
    mutable std::mutex m_mutex;
    std::shared_ptr<ODRExternalUserAgent> m_externalUserAgent;
    Callback m_pendingEndSessionCallback;
};
