#pragma once

#include "platform/core/Error.h"

#include <QUrl>

#include <functional>

// A flow waiting for its user agent: resumed with the redirect, failed, or cancelled.
class ODRExternalUserAgentSession
{
public:
    virtual ~ODRExternalUserAgentSession() = default;

    void cancel() { cancelWithCompletion({}); }
    virtual void cancelWithCompletion(std::function<void()> completion) = 0;
    bool resumeExternalUserAgentFlowWithURL(const QUrl &URL) { return resumeExternalUserAgentFlowWithURL(URL, nullptr); }
    // False, with `error` set when given, when the URL is not this flow's redirect or
    // the flow has already finished.
    virtual bool resumeExternalUserAgentFlowWithURL(const QUrl &URL, tavi::Error *error) = 0;
    virtual void failExternalUserAgentFlowWithError(const tavi::Error &error) = 0;
};
