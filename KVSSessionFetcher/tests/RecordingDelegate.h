/*
 * A session delegate for tests that appends each call's arguments to public lists or counters. For
 * redirects, responses and challenges, it either hands the answer to a hook or answers itself: it
 * follows the proposed request, allows the response, or asks for default handling. Hooks receive
 * the answer by move, so they may keep it and call it later.
 */
#pragma once

#include "KVSSessionFetcher/UrlSession.h"
#include "KVSSessionFetcher/UrlSessionDelegate.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

// A session delegate that writes down every call and answers through hooks
// (the default answers when a hook is unset).
class RecordingDelegate : public tavi::net::UrlSessionDelegate {
public:
    // Once a hook is set, the delegate no longer answers that call itself; the hook decides.
    std::function<void(const tavi::net::UrlResponse &, const tavi::net::UrlRequest &, tavi::net::RedirectAnswer)>
        onRedirect;
    std::function<void(const tavi::net::UrlResponse &, tavi::net::ResponseAnswer)> onResponse;
    std::function<void(const tavi::net::AuthenticationChallenge &, tavi::net::ChallengeAnswer)> onChallenge;
    std::function<void(const QString &location)> onDownloaded;

    QList<tavi::net::UrlResponse> redirects;
    QList<tavi::net::UrlRequest> proposedRequests;
    QList<tavi::net::UrlResponse> responses;
    QList<tavi::net::AuthenticationChallenge> challenges;
    QList<QByteArray> chunks;
    QByteArray body;
    qint64 bytesWritten = 0;
    qint64 bytesSent = 0;
    int completions = 0;
    std::optional<tavi::Error> error;
    int invalidations = 0;

    void willPerformHTTPRedirection(tavi::net::UrlSession &, tavi::net::UrlSessionTask &,
                                    const tavi::net::UrlResponse &response, const tavi::net::UrlRequest &newRequest,
                                    tavi::net::RedirectAnswer answer) override
    {
        redirects.append(response);
        proposedRequests.append(newRequest);
        if (onRedirect) {
            onRedirect(response, newRequest, std::move(answer));
        } else {
            // The default follows the redirect with the proposed request unchanged.
            answer(newRequest);
        }
    }
    void didReceiveResponse(tavi::net::UrlSession &, tavi::net::UrlSessionTask &,
                            const tavi::net::UrlResponse &response, tavi::net::ResponseAnswer answer) override
    {
        responses.append(response);
        if (onResponse) {
            onResponse(response, std::move(answer));
        } else {
            answer(tavi::net::ResponseDisposition::Allow);
        }
    }
    void didReceiveChallenge(tavi::net::UrlSession &, tavi::net::UrlSessionTask &,
                             const tavi::net::AuthenticationChallenge &challenge,
                             tavi::net::ChallengeAnswer answer) override
    {
        challenges.append(challenge);
        if (onChallenge) {
            onChallenge(challenge, std::move(answer));
        } else {
            // Default handling is chosen with no credential.
            answer(tavi::net::ChallengeDisposition::PerformDefaultHandling, std::nullopt);
        }
    }
    void didSendBodyData(tavi::net::UrlSession &, tavi::net::UrlSessionTask &, qint64, qint64 total, qint64) override
    {
        // Only the running total (the middle count) is kept; the per-call delta and the expected
        // total are dropped.
        bytesSent = total;
    }
    void didReceiveData(tavi::net::UrlSession &, tavi::net::UrlSessionTask &, const QByteArray &data) override
    {
        chunks.append(data);
        // chunks keeps each delivery's boundaries, while body joins them in arrival order.
        body += data;
    }
    void didWriteData(tavi::net::UrlSession &, tavi::net::UrlSessionTask &, qint64, qint64 total, qint64) override
    {
        // As with sending, only the running total of written bytes is kept.
        bytesWritten = total;
    }
    void didFinishDownloadingToURL(tavi::net::UrlSession &, tavi::net::UrlSessionTask &,
                                   const QString &location) override
    {
        // Without a hook, the download location is ignored.
        if (onDownloaded) {
            onDownloaded(location);
        }
    }
    void didCompleteWithError(tavi::net::UrlSession &, tavi::net::UrlSessionTask &,
                              const std::optional<tavi::Error> &e) override
    {
        ++completions;
        // The error is overwritten on each completion, so a repeated completion shows up only in
        // the count.
        error = e;
    }
    void didBecomeInvalidWithError(tavi::net::UrlSession &, const std::optional<tavi::Error> &) override
    {
        // The invalidation error is not kept, only counted.
        ++invalidations;
    }
};
