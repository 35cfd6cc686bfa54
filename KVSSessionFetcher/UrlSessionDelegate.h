#pragma once

#include "KVSSessionFetcher/AuthenticationChallenge.h"
#include "KVSSessionFetcher/UrlRequest.h"
#include "KVSSessionFetcher/UrlResponse.h"
#include "KVSSessionFetcher/UrlSessionTaskMetrics.h"
#include "platform/core/Error.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QIODevice;

namespace tavi::net {

class UrlSession;
class UrlSessionTask;

using RedirectAnswer = std::function<void(std::optional<UrlRequest>)>;
using ResponseAnswer = std::function<void(ResponseDisposition)>;
using ChallengeAnswer = std::function<void(ChallengeDisposition, std::optional<UrlCredential>)>;
// An open device read from its start; none ends the task.
using BodyStreamAnswer = std::function<void(std::shared_ptr<QIODevice>)>;
// What to keep; none keeps nothing.
using CacheAnswer = std::function<void(std::optional<CachedUrlResponse>)>;

// Receives a session's callbacks on the session's thread. The answers may be
// given during the call or later; a task waits for them. The defaults are what a
// delegate that does not care would answer.
class UrlSessionDelegate {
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
    // A streamed upload asks for its body before each attempt (the first, a
    // followed redirect, an answered challenge).
    virtual void needNewBodyStream(UrlSession &, UrlSessionTask &, BodyStreamAnswer answer) { answer(nullptr); }
    // A data task answered with BecomeDownload goes on as this download task.
    virtual void didBecomeDownloadTask(UrlSession &, UrlSessionTask & /*dataTask*/, UrlSessionTask & /*downloadTask*/)
    {
    }
    // Asked when the session has a cache and a response may go into it.
    virtual void willCacheResponse(UrlSession &, UrlSessionTask &, const CachedUrlResponse &proposed,
                                   CacheAnswer answer)
    {
        answer(proposed);
    }
    // Never called here: there is no resume data to restart a download from.
    virtual void didResumeAtOffset(UrlSession &, UrlSessionTask &, qint64 /*fileOffset*/, qint64 /*expectedTotalBytes*/)
    {
    }
    // Just before the task's completion.
    virtual void didFinishCollectingMetrics(UrlSession &, UrlSessionTask &, const UrlSessionTaskMetrics &) {}
    virtual void didBecomeInvalidWithError(UrlSession &, const std::optional<Error> &) {}
};

} // namespace tavi::net
