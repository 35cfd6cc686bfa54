/*
 * Runs one browser flow for a stored Request. presentAuthorizationWithExternalUserAgent records
 * the user agent and callback under the mutex, then asks the agent to show the request with this
 * flow as its session. The flow then ends in one of three ways: it is resumed with a redirect URL,
 * failed with an error, or cancelled. Resuming and cancelling first dismiss the agent and finish
 * in the dismissal's completion. didFinishWithResponse takes the callback out with std::exchange,
 * so only the first finish reaches it. Subclasses supply the redirect URL, the mapping from query
 * parameters to an outcome, and the cancel description.
 */
#pragma once

#include "Odavu/ODRExternalUserAgent.h"
#include "Odavu/ODRURLQueryComponent.h"

#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// What the authorization and the logout flow share.
namespace ODRExternalUserAgentFlowSupport {
bool URLMatchesRedirectionURL(const QUrl &URL, const std::optional<QUrl> &redirectionURL);
tavi::Error redirectMismatchError();
tavi::Error noPendingFlowError();
tavi::Error userAgentNotShownError();
tavi::Error cancelledError(const std::optional<QString> &description);
// None when the states agree (both absent counts as agreeing).
std::optional<tavi::Error> stateMismatch(const std::optional<QString> &expected, const std::optional<QString> &actual,
                                         const QVariantMap &parameters, const QString &responseDescription);
} // namespace ODRExternalUserAgentFlowSupport

// One open browser flow: it finishes at most once, with a response or an error, and
// holds its user agent only while it is open. Safe to resume, fail or cancel from
// any thread; the callback runs on the thread that finishes the flow, without a lock.
template<typename Request, typename Response>
class ODRExternalUserAgentFlow : public ODRExternalUserAgentSession,
                                 public std::enable_shared_from_this<ODRExternalUserAgentFlow<Request, Response>> {
public:
    using Callback = std::function<void(std::optional<Response>, std::optional<tavi::Error>)>;
    using Outcome = std::pair<std::optional<Response>, std::optional<tavi::Error>>;

    void presentAuthorizationWithExternalUserAgent(std::shared_ptr<ODRExternalUserAgent> externalUserAgent,
                                                   Callback callback)
    {
        {
            // Both are stored before presenting because an agent may finish the flow from inside
            // presentExternalUserAgentRequest. ODRExternalUserAgentMac, for one, fails the session
            // there when the browser cannot open.
            std::lock_guard lock(m_mutex);
            m_externalUserAgent = externalUserAgent;
            m_pendingCallback = std::move(callback);
        }
        // If the agent already finished the flow itself, the callback is gone and this second
        // finish does nothing.
        if (!externalUserAgent->presentExternalUserAgentRequest(m_request, this->shared_from_this()))
            didFinishWithResponse(std::nullopt, ODRExternalUserAgentFlowSupport::userAgentNotShownError());
    }

    bool shouldHandleURL(const QUrl &URL) const
    {
        return ODRExternalUserAgentFlowSupport::URLMatchesRedirectionURL(URL, redirectURL());
    }

    bool redirectMatchesPendingRequest(const QUrl &URL) const override
    {
        if (!shouldHandleURL(URL) || !isPending())
            return false;
        // With no state parameter the list is empty and the state is none, which matches only a
        // request without state. Repeats are refused even when equal: ?state=a&state=a gives size
        // 2.
        const QStringList states =
            ODRURLQueryComponent(URL).valuesForParameter(QStringLiteral("state")).value_or(QStringList());
        const std::optional<QString> state = states.isEmpty() ? std::nullopt : std::optional(states.first());
        return states.size() <= 1 && state == requestState();
    }

    using ODRExternalUserAgentSession::resumeExternalUserAgentFlowWithURL;

    bool resumeExternalUserAgentFlowWithURL(const QUrl &URL, tavi::Error *error) override
    {
        if (!shouldHandleURL(URL)) {
            if (error)
                *error = ODRExternalUserAgentFlowSupport::redirectMismatchError();
            return false;
        }
        if (!isPending()) {
            if (error)
                *error = ODRExternalUserAgentFlowSupport::noPendingFlowError();
            return false;
        }
        // The outcome is computed now from the URL and carried into the dismissal completion,
        // which may run later.
        Outcome outcome = outcomeForParameters(ODRURLQueryComponent(URL).dictionaryValue());
        finishAfterDismissal([outcome = std::move(outcome)](ODRExternalUserAgentFlow &self) {
            self.didFinishWithResponse(outcome.first, outcome.second);
        });
        return true;
    }

    void failExternalUserAgentFlowWithError(const tavi::Error &error) override
    {
        didFinishWithResponse(std::nullopt, error);
    }

    void cancelWithCompletion(std::function<void()> completion) override
    {
        const tavi::Error error = ODRExternalUserAgentFlowSupport::cancelledError(cancelDescription());
        finishAfterDismissal([error, completion = std::move(completion)](ODRExternalUserAgentFlow &self) {
            self.didFinishWithResponse(std::nullopt, error);
            if (completion)
                completion();
        });
    }

protected:
    explicit ODRExternalUserAgentFlow(Request request) : m_request(std::move(request)) {}

    virtual std::optional<QUrl> redirectURL() const = 0;
    virtual Outcome outcomeForParameters(const QVariantMap &parameters) const = 0;
    virtual std::optional<QString> cancelDescription() const = 0;
    std::optional<QString> requestState() const { return m_request.state(); }

    const Request m_request;

private:
    bool isPending() const
    {
        std::lock_guard lock(m_mutex);
        return static_cast<bool>(m_pendingCallback);
    }

    // The user agent closes what it shows first; the flow ends in its completion.
    void finishAfterDismissal(std::function<void(ODRExternalUserAgentFlow &)> finish)
    {
        // Keeps the flow alive until the deferred finish runs, even if every other owner lets go
        // during dismissal.
        auto self = this->shared_from_this();
        std::shared_ptr<ODRExternalUserAgent> agent;
        {
            std::lock_guard lock(m_mutex);
            // Copied out and used outside the lock. The dismissal completion calls
            // didFinishWithResponse, which locks m_mutex again, so holding it here would deadlock.
            agent = m_externalUserAgent;
        }
        auto run = [self, finish = std::move(finish)] { finish(*self); };
        // With no agent, because the flow already finished or was never presented, the finish runs
        // at once.
        if (agent)
            agent->dismissExternalUserAgentAnimated(true, run);
        else
            run();
    }

    void didFinishWithResponse(std::optional<Response> response, std::optional<tavi::Error> error)
    {
        Callback callback;
        std::shared_ptr<ODRExternalUserAgent> agent;
        {
            std::lock_guard lock(m_mutex);
            // Emptying the callback is what marks the flow finished, and isPending reads this same
            // member.
            callback = std::exchange(m_pendingCallback, nullptr);
            // Drops the flow's reference, while the local keeps the agent alive until after the
            // callback, outside the lock.
            agent = std::move(m_externalUserAgent);
        }
        if (callback)
            callback(std::move(response), std::move(error));
    }

    mutable std::mutex m_mutex;
    std::shared_ptr<ODRExternalUserAgent> m_externalUserAgent;
    Callback m_pendingCallback;
};
