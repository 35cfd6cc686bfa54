#pragma once

#include "KVSSessionFetcher/AuthenticationChallenge.h"
#include "KVSSessionFetcher/UrlRequest.h"
#include "KVSSessionFetcher/UrlResponse.h"
#include "platform/core/Error.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace tavi::net {

class UrlSession;
class UrlSessionTask;

using RedirectAnswer = std::function<void(std::optional<UrlRequest>)>;
using ResponseAnswer = std::function<void(ResponseDisposition)>;
using ChallengeAnswer = std::function<void(ChallengeDisposition, std::optional<UrlCredential>)>;

// Receives a session's callbacks on the session's thread. The answers may be
// given during the call or later; a task waits for them. The defaults are what a
// delegate that does not care would answer.
class UrlSessionDelegate
{
public:
    virtual ~UrlSessionDelegate() = default;

    virtual void willPerformHTTPRedirection(UrlSession &, UrlSessionTask &, const UrlResponse &,
                                            const UrlRequest &newRequest, RedirectAnswer answer)
    {
        answer(newRequest);
    }
    virtual void didReceiveResponse(UrlSession &, UrlSessionTask &, const UrlResponse &, ResponseAnswer answer)
    {
        answer(ResponseDisposition::Allow);
    }
    virtual void didReceiveChallenge(UrlSession &, UrlSessionTask &, const AuthenticationChallenge &,
                                     ChallengeAnswer answer)
    {
        answer(ChallengeDisposition::PerformDefaultHandling, std::nullopt);
    }
    virtual void didSendBodyData(UrlSession &, UrlSessionTask &, qint64 /*bytesSent*/, qint64 /*totalBytesSent*/,
                                 qint64 /*totalBytesExpectedToSend*/)
    {
    }
    virtual void didReceiveData(UrlSession &, UrlSessionTask &, const QByteArray &) {}
    virtual void didWriteData(UrlSession &, UrlSessionTask &, qint64 /*bytesWritten*/, qint64 /*totalBytesWritten*/,
                              qint64 /*totalBytesExpectedToWrite*/)
    {
    }
    // `location` is a temporary file, removed after the call unless moved away.
    virtual void didFinishDownloadingToURL(UrlSession &, UrlSessionTask &, const QString & /*location*/) {}
    virtual void didCompleteWithError(UrlSession &, UrlSessionTask &, const std::optional<Error> &) {}
    virtual void didBecomeInvalidWithError(UrlSession &, const std::optional<Error> &) {}
};

} // namespace tavi::net
