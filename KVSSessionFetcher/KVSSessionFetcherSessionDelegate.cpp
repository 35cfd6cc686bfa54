/*
 * Implements the session-delegate callbacks of a KVSSessionFetcher. Each callback first records
 * its task through setSessionTask. It then either answers the session itself or passes the
 * decision to a caller-supplied block on the callback queue, and wraps the session's answer with
 * deliveredOn so the reply reaches the session delegate queue. Body bytes collect in
 * m_downloadedData unless an accumulate block streams them, and a response deadline and a size cap
 * can end an in-memory fetch early through endTaskEarly. Redirects are rebuilt from the fetcher's
 * own request, challenges are met from stored credentials or the server-trust check, and a
 * finished download is copied to the destination file.
 */
#include "KVSSessionFetcher/KVSSessionFetcherInternal.h"
#include "KVSSessionFetcher/UrlError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

using namespace tavi::net;
using namespace tavi::net::detail;
using tavi::Error;

// ---- Session delegate ----

void KVSSessionFetcher::setSessionTask(UrlSessionTask &task)
{
    // The first callback, or a switch to a download task, adopts the task. The original request
    // and the caller origin are filled in only when the fetcher has none yet, so later tasks and
    // redirects never replace them.
    if (m_sessionTask.get() != &task) {
        m_sessionTask = task.shared_from_this();
        if (!m_request) {
            m_request = task.originalRequest();
            if (m_callerOrigin.isEmpty()) {
                m_callerOrigin = m_request->url;
            }
        }
    }
}

// True only for a data task whose body collects in m_downloadedData. A streaming accumulate block,
// or a download task writing a file, makes this false, and that turns off both the deadline and
// the size cap.
bool KVSSessionFetcher::holdsAnswerInMemory(const UrlSessionTask &task) const
{
    return task.kind() == UrlSessionTask::Kind::Data && m_downloadedData && !m_accumulateDataBlock;
}

void KVSSessionFetcher::armResponseDeadline(const std::shared_ptr<UrlSessionTask> &task)
{
    // A zero or negative m_responseDeadline turns the deadline off. For example, a 30000 ms
    // deadline fires one single shot 30 s after arming.
    if (m_responseDeadline.count() <= 0 || !holdsAnswerInMemory(*task)) {
        return;
    }
    // The timer holds only a weak reference, so a pending deadline never keeps the fetcher alive;
    // if the fetcher is gone when the timer fires, nothing happens.
    std::weak_ptr<KVSSessionFetcher> weak = weak_from_this();
    UrlSessionTask *timed = task.get();
    // The task is the timer's context: a task that has gone takes its deadline with it.
    QTimer::singleShot(m_responseDeadline, timed, [weak, timed] {
        if (const auto fetcher = weak.lock()) {
            fetcher->endTaskEarly(*timed, urlError(kUrlErrorTimedOut, timed->currentRequest().url,
                                                   QStringLiteral("The request took too long.")));
        }
    });
}

// The reason is stored in m_taskEndedEarlyError before the cancel, so it is already set by the
// time the session reports the cancelled task. A task that is no longer current or running is left
// alone, so a late deadline is harmless.
void KVSSessionFetcher::endTaskEarly(UrlSessionTask &task, Error error)
{
    // Only while the answer still goes to memory: a fetch turned into a download writes a file.
    if (m_sessionTask.get() != &task || task.state() != UrlSessionTask::State::Running || !holdsAnswerInMemory(task)) {
        return;
    }
    m_taskEndedEarlyError = std::move(error);
    task.cancel();
}

QUrl KVSSessionFetcher::redirectURLWithOriginalRequestURL(const QUrl &original, const QUrl &redirect)
{
    if (redirect.isEmpty()) {
        return original;
    }
    if (original.isEmpty()) {
        return redirect;
    }
    const QString o = original.scheme();
    const QString r = redirect.scheme();
    if (!o.isEmpty() && !r.isEmpty() && o.compare(r, Qt::CaseInsensitive) == 0) {
        return redirect;
    }
    if (o.compare(u"http", Qt::CaseInsensitive) == 0 && r.compare(u"https", Qt::CaseInsensitive) == 0) {
        return redirect;
    }
    // When the original has no scheme, https is kept. So a redirect to an https URL passes
    // unchanged, while a redirect to ftp gets its scheme set to https.
    const QString kept = o.isEmpty() ? QStringLiteral("https") : o;
    if (r.size() == kept.size() && r.compare(kept, Qt::CaseInsensitive) == 0) {
        return redirect;
    }
    QUrl replaced = redirect;
    replaced.setScheme(kept);
    return replaced;
}

void KVSSessionFetcher::willPerformHTTPRedirection(UrlSession &, UrlSessionTask &task,
                                                   const UrlResponse &redirectResponse, const UrlRequest &newRequest,
                                                   RedirectAnswer answer)
{
    setSessionTask(task);
    // Answering nullopt refuses the redirect once the user has stopped the fetch.
    if (m_userStoppedFetching) {
        answer(std::nullopt);
        return;
    }
    // The redirect is rebuilt from the fetcher's own request, falling back to the session's when
    // there is none, so settings on that request carry over; the session's headers are applied on
    // top later.
    UrlRequest redirect = m_request.value_or(newRequest);
    const QUrl from = redirect.url;
    redirect.url = redirectURLWithOriginalRequestURL(from, newRequest.url);
    // The session already made a 303, or a 301/302 after a POST, into a body-less
    // GET; rebuilding from our own request must not bring the body back.
    if (newRequest.httpMethod != redirect.httpMethod) {
        redirect.httpMethod = newRequest.httpMethod;
        redirect.httpBody = newRequest.httpBody;
        redirect.setValue(std::nullopt, "Content-Type");
        redirect.setValue(std::nullopt, "Content-Length");
    }
    for (const auto &[name, value] : newRequest.headers) {
        redirect.setValue(value, name);
    }
    // The origin check compares the pre-redirect URL with the final one.
    if (!isSameOrigin(from, redirect.url)) {
        // Credentials stay with the origin they were made for; the cookie jar
        // adds the new origin's own cookies.
        removeCredentialHeaders(redirect);
    }
    m_response = redirectResponse;
    if (m_willRedirectBlock) {
        const auto self = shared_from_this();
        const auto block = m_willRedirectBlock;
        // The caller's answer is wrapped: any request it chooses becomes m_request before it is
        // passed on, while a nullopt refusal leaves m_request as it was.
        const auto chosen =
            deliveredOn(m_sessionDelegateQueue, RedirectAnswer([self, answer](std::optional<UrlRequest> request) {
                            if (request) {
                                self->m_request = request;
                            }
                            answer(request);
                        }));
        invokeOnCallbackQueueAfterUserStopped(
            true, [block, redirectResponse, redirect, chosen] { block(redirectResponse, redirect, chosen); });
        return;
    }
    // With no block, the rebuilt request is accepted as it is.
    m_request = redirect;
    answer(redirect);
}

void KVSSessionFetcher::didReceiveResponse(UrlSession &, UrlSessionTask &task, const UrlResponse &response,
                                           ResponseAnswer answer)
{
    setSessionTask(task);
    const auto self = shared_from_this();
    // Any body from an earlier response, such as a redirect page, is dropped before the session
    // goes on. If an accumulate block had already received bytes, it gets nullopt so it can
    // discard them, unless the response is cancelled.
    auto finisher = [self, answer](ResponseDisposition disposition) {
        const bool hadData = self->m_downloadedLength > 0;
        if (self->m_downloadedData) {
            self->m_downloadedData = QByteArray();
        }
        self->m_downloadedLength = 0;
        if (hadData && disposition != ResponseDisposition::Cancel && self->m_accumulateDataBlock) {
            const auto block = self->m_accumulateDataBlock;
            self->invokeOnCallbackQueueUnlessStopped([block] { block(std::nullopt); });
        }
        answer(disposition);
    };
    if (m_didReceiveResponseBlock) {
        const auto block = m_didReceiveResponseBlock;
        const auto answered = deliveredOn(m_sessionDelegateQueue, ResponseAnswer(finisher));
        invokeOnCallbackQueueAfterUserStopped(true, [block, response, answered] { block(response, answered); });
        return;
    }
    finisher(ResponseDisposition::Allow);
}

void KVSSessionFetcher::didReceiveChallenge(UrlSession &, UrlSessionTask &task,
                                            const AuthenticationChallenge &challenge, ChallengeAnswer answer)
{
    setSessionTask(task);
    if (m_challengeBlock) {
        const auto self = shared_from_this();
        const auto block = m_challengeBlock;
        const auto answered = deliveredOn(m_sessionDelegateQueue, answer);
        invokeOnCallbackQueueAfterUserStopped(
            true, [self, block, challenge, answered] { block(*self, challenge, answered); });
        return;
    }
    respondToChallenge(challenge, std::move(answer));
}

void KVSSessionFetcher::respondToChallenge(const AuthenticationChallenge &challenge, ChallengeAnswer answer)
{
    // Failure counts 0, 1 and 2 each get a try; the fourth challenge, with a count of 3, is
    // cancelled.
    if (challenge.previousFailureCount > 2) {
        answer(ChallengeDisposition::CancelAuthenticationChallenge, std::nullopt);
        return;
    }
    if (challenge.protectionSpace.authenticationMethod == kAuthenticationMethodServerTrust) {
        if (!challenge.serverTrust) {
            answer(ChallengeDisposition::PerformDefaultHandling, std::nullopt);
            return;
        }
        // Trust evaluation runs under one static mutex that every fetcher shares, so only one
        // evaluation runs at a time. m_allowInvalidServerCertificates skips the evaluation
        // altogether.
        bool allow = m_allowInvalidServerCertificates;
        if (!allow) {
            static std::mutex trustLock;
            std::lock_guard lock(trustLock);
            allow = challenge.serverTrust->evaluate();
        }
        if (allow) {
            answer(ChallengeDisposition::UseCredential, UrlCredential::forTrust());
        } else {
            answer(ChallengeDisposition::CancelAuthenticationChallenge, std::nullopt);
        }
        return;
    }
    std::optional<UrlCredential> credential;
    if (challenge.protectionSpace.isProxy) {
        // A proxy gets the password meant for a proxy, never the server's.
        credential = m_proxyCredential;
    } else if (m_credential) {
        // A password is for the server the caller named, and for the realm that
        // server first asked for: a redirect target or another realm gets nothing.
        const ProtectionSpace &space = challenge.protectionSpace;
        // The origin asking for the password is built from the protection space. The first realm
        // accepted is pinned: if a server first asks for realm "A" and later for realm "B", the
        // second challenge falls to default handling.
        QUrl asking;
        asking.setScheme(space.protocol);
        asking.setHost(space.host);
        asking.setPort(space.port);
        if (isCallerOrigin(asking) && (!m_credentialRealm || *m_credentialRealm == space.realm)) {
            m_credentialRealm = space.realm;
            credential = m_credential;
        }
    }
    if (credential) {
        answer(ChallengeDisposition::UseCredential, credential);
    } else {
        answer(ChallengeDisposition::PerformDefaultHandling, std::nullopt);
    }
}

void KVSSessionFetcher::didSendBodyData(UrlSession &, UrlSessionTask &task, qint64 sent, qint64 total, qint64 expected)
{
    setSessionTask(task);
    if (const auto block = m_sendProgressBlock) {
        invokeOnCallbackQueueUnlessStopped([block, sent, total, expected] { block(sent, total, expected); });
    }
}

void KVSSessionFetcher::didReceiveData(UrlSession &, UrlSessionTask &task, const QByteArray &data)
{
    setSessionTask(task);
    // Empty chunks change nothing.
    if (data.isEmpty()) {
        return;
    }
    // Streaming mode only counts bytes and never buffers them. This check comes before the stopped
    // check, so the stop is left to invokeOnCallbackQueueUnlessStopped.
    if (m_accumulateDataBlock) {
        m_downloadedLength += data.size();
        const auto block = m_accumulateDataBlock;
        invokeOnCallbackQueueUnlessStopped([block, data] { block(data); });
        return;
    }
    if (m_userStoppedFetching) {
        return;
    }
    if (!m_downloadedData) {
        m_downloadedData = QByteArray();
    }
    // Example: with a cap of 1000000 and 900000 bytes held, a 200000-byte chunk makes 1100000, so
    // the fetch ends with ResponseTooLarge and the chunk is not appended.
    if (m_maximumResponseBodyBytes > 0 && holdsAnswerInMemory(task) &&
        m_downloadedData->size() + data.size() > m_maximumResponseBodyBytes) {
        endTaskEarly(task, Error(kKVSSessionFetcherErrorDomain, KVSSessionFetcherErrorResponseTooLarge,
                                 {{Error::localizedDescriptionKey,
                                   QStringLiteral("The answer is larger than a fetch may hold in memory.")}}));
        return;
    }
    m_downloadedData->append(data);
    m_downloadedLength = m_downloadedData->size();
    if (m_receivedProgressBlock) {
        const auto self = shared_from_this();
        const auto block = m_receivedProgressBlock;
        const qint64 length = data.size();
        // The total is read from m_downloadedLength when the block runs, not when it is queued, so
        // it can already include later chunks.
        invokeOnCallbackQueueUnlessStopped([self, block, length] { block(length, self->m_downloadedLength); });
    }
}

void KVSSessionFetcher::didWriteData(UrlSession &, UrlSessionTask &task, qint64 written, qint64 totalWritten,
                                     qint64 expected)
{
    setSessionTask(task);
    if (m_downloadProgressBlock) {
        // An expected size below what has already been written, for example a wrong or absent
        // length, is reported as kTransferSizeUnknown.
        const qint64 total = expected < totalWritten ? kTransferSizeUnknown : expected;
        const auto block = m_downloadProgressBlock;
        invokeOnCallbackQueueUnlessStopped(
            [block, written, totalWritten, total] { block(written, totalWritten, total); });
    }
}

void KVSSessionFetcher::didFinishDownloadingToURL(UrlSession &, UrlSessionTask &task, const QString &location)
{
    setSessionTask(task);
    QFile downloaded(location);
    const qint64 size = downloaded.size();
    m_downloadedLength = size;
    const int status = statusCode();
    // Only a status from 200 to 399 reaches the destination file. Other statuses keep at most
    // kMaxDownloadErrorBodyBytes of the body in m_downloadTaskErrorData.
    if (status >= 200 && status <= 399) {
        if (m_destinationFileURL.isEmpty()) {
            // A data task turned download with no place for the file: the body
            // is gone, and an answer without data or error would read as success.
            m_downloadFinishedError = Error(kNSCocoaErrorDomain, 4,
                                            {{Error::localizedDescriptionKey,
                                              QStringLiteral("The download has no destination file for its body.")}});
            return;
        }
        // Replaces an earlier file in one step; a failed answer never touches it.
        const QFileInfo destination(m_destinationFileURL);
        QSaveFile out(m_destinationFileURL);
        if (!QDir().mkpath(destination.absolutePath()) || !downloaded.open(QIODevice::ReadOnly) ||
            !out.open(QIODevice::WriteOnly)) {
            m_downloadFinishedError =
                Error(kNSCocoaErrorDomain, 4, {{Error::localizedDescriptionKey, out.errorString()}});
            return;
        }
        // Copies in 65536-byte chunks, so a large file is never read into memory at once. A failed
        // write makes commit return false, and that is caught below.
        while (!downloaded.atEnd()) {
            out.write(downloaded.read(1 << 16));
        }
        if (!out.commit()) {
            m_downloadFinishedError =
                Error(kNSCocoaErrorDomain, 4, {{Error::localizedDescriptionKey, out.errorString()}});
        }
        return;
    }
    // An empty body, or one over the limit, is not kept.
    if (size >= 1 && size <= kMaxDownloadErrorBodyBytes && downloaded.open(QIODevice::ReadOnly)) {
        m_downloadTaskErrorData = downloaded.readAll();
    }
}

void KVSSessionFetcher::needNewBodyStream(UrlSession &, UrlSessionTask &task, BodyStreamAnswer answer)
{
    setSessionTask(task);
    if (const auto provider = m_bodyStreamProvider) {
        const auto given = deliveredOn(m_sessionDelegateQueue, std::move(answer));
        invokeOnCallbackQueueUnlessStopped([provider, given] { provider(given); });
        return;
    }
    // With no provider, the session gets no new body stream.
    answer(nullptr);
}

void KVSSessionFetcher::didBecomeDownloadTask(UrlSession &, UrlSessionTask &, UrlSessionTask &downloadTask)
{
    setSessionTask(downloadTask);
    // With the buffer reset, holdsAnswerInMemory is false, so the deadline and the size cap stop
    // applying.
    m_downloadedData.reset(); // the body goes to the file from here on
}

void KVSSessionFetcher::willCacheResponse(UrlSession &, UrlSessionTask &, const CachedUrlResponse &proposed,
                                          CacheAnswer answer)
{
    if (const auto block = m_willCacheURLResponseBlock) {
        const auto chosen = deliveredOn(m_sessionDelegateQueue, std::move(answer));
        invokeOnCallbackQueueAfterUserStopped(true, [block, proposed, chosen] { block(proposed, chosen); });
        return;
    }
    // Without a block, the proposed cache entry is accepted as it is.
    answer(proposed);
}

void KVSSessionFetcher::didResumeAtOffset(UrlSession &, UrlSessionTask &task, qint64, qint64)
{
    setSessionTask(task);
}

void KVSSessionFetcher::didFinishCollectingMetrics(UrlSession &, UrlSessionTask &, const UrlSessionTaskMetrics &metrics)
{
    if (const auto block = m_metricsCollectionBlock) {
        invokeOnCallbackQueueUnlessStopped([block, metrics] { block(metrics); });
    }
}

void KVSSessionFetcher::didBecomeInvalidWithError(UrlSession &session, const OptionalError &)
{
    // The reference is dropped only if the invalid session is this fetcher's own.
    if (m_session.get() == &session) {
        m_session.reset();
    }
}
