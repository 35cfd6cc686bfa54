#pragma once

#include "platform/core/Error.h"

#include <QUrl>

#include <functional>

// A flow waiting for its user agent: resumed with the redirect, failed, or cancelled.
class ODRExternalUserAgentSession {
public:
    virtual ~ODRExternalUserAgentSession() = default;

    void cancel() { cancelWithCompletion({}); }
    virtual void cancelWithCompletion(std::function<void()> completion) = 0;
    bool resumeExternalUserAgentFlowWithURL(const QUrl &URL)
    {
        return resumeExternalUserAgentFlowWithURL(URL, nullptr);
    }
    // False, with `error` set when given, when the URL is not this flow's redirect or
    // the flow has already finished.
    virtual bool resumeExternalUserAgentFlowWithURL(const QUrl &URL, tavi::Error *error) = 0;
    virtual void failExternalUserAgentFlowWithError(const tavi::Error &error) = 0;
    // Whether `URL` is this flow's redirect and carries the state of its request (both
    // absent counts as carrying it). A receiver of redirects that anyone can send asks
    // this before resuming, so a forged one cannot end the flow; resuming itself
    // still answers every redirect as it always has. A session that keeps no state
    // accepts every URL.
    virtual bool redirectMatchesPendingRequest(const QUrl &) const { return true; }
};
