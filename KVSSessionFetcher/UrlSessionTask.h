#pragma once

#include "KVSSessionFetcher/AuthenticationChallenge.h"
#include "KVSSessionFetcher/UrlRequest.h"
#include "KVSSessionFetcher/UrlResponse.h"
#include "KVSSessionFetcher/UrlSessionConfiguration.h"
#include "KVSSessionFetcher/UrlSessionTaskMetrics.h"
#include "platform/core/Error.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslError>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QAuthenticator;
class QIODevice;
class QNetworkAccessManager;
class QNetworkProxy;
class QNetworkReply;
class QNetworkRequest;
class QTemporaryFile;

namespace tavi::net {

class UrlSession;
class UrlSessionDelegate;

// One transfer of a session. Nothing goes out until resume(). Redirects, the
// response and challenges wait for the delegate's answer, however late it
// comes; the body that arrives meanwhile is held back.
class UrlSessionTask : public QObject, public std::enable_shared_from_this<UrlSessionTask> {
    Q_OBJECT

public:
    enum class Kind { Data, Upload, Download };
    enum class State { Running = 0, Suspended = 1, Canceling = 2, Completed = 3 };

    using CompletionHandler =
        std::function<void(std::optional<QByteArray>, std::optional<UrlResponse>, std::optional<Error>)>;

    static constexpr int kMaximumRedirects = 16;
    static constexpr int kMaximumProxyAuthenticationAttempts = 3;

    ~UrlSessionTask() override;

    Kind kind() const { return m_kind; }
    quint64 taskIdentifier() const { return m_identifier; }
    State state() const { return m_state; }
    const UrlRequest &originalRequest() const { return m_originalRequest; }
    const UrlRequest &currentRequest() const { return m_currentRequest; }
    const std::optional<UrlResponse> &response() const { return m_response; }
    const std::optional<Error> &error() const { return m_error; }
    qint64 countOfBytesSent() const { return m_bytesSent; }
    qint64 countOfBytesExpectedToSend() const { return m_bytesExpectedToSend; }
    qint64 countOfBytesReceived() const { return m_bytesReceived; }
    QString taskDescription() const { return m_description; }
    void setTaskDescription(const QString &description) { m_description = description; }
    float priority() const { return m_priority; }
    void setPriority(float priority) { m_priority = priority; }
    std::shared_ptr<UrlSession> session() const { return m_session.lock(); }

    void resume();
    // Completes the task with the cancelled error, asynchronously as every other callback.
    void cancel();

private:
    friend class UrlSession;
    enum class Held { None, Redirect, Authentication, ProxyRefusal };
    enum class Trust { None, Pending, Accepted, Cancelled, Refused };
    // What one request and its answer have seen. Each attempt (the first, a
    // followed redirect, a credential sent, a re-send) starts from a fresh one.
    struct Attempt {
        bool metaSeen = false;
        bool replyFinished = false;
        bool awaitingDisposition = false;
        bool dispositionAllowed = false;
        Held held = Held::None;
        UrlResponse heldResponse;
        QByteArray heldBytes;
        Trust trust = Trust::None;
        bool trustAnsweredLate = false;
        bool responseFromCache = false;
        QByteArray cacheBody;
        // It spoke for someone (a password, a token, cookies): its answer is theirs alone.
        bool authorized = false;
        // The proxy asked who we are (Qt's question names the proxy, never the
        // request: only a request on a manager of this task's own is asked).
        bool proxyAsked = false;
        // The proxy's challenge: its answer is still awaited, or was a cancel.
        bool proxyChallengePending = false;
        bool proxyChallengeCancelled = false;
    };

    UrlSessionTask(Kind kind, quint64 identifier, std::weak_ptr<UrlSession> session, UrlRequest request);

    std::shared_ptr<UrlSessionDelegate> delegate() const;
    QByteArray method() const;
    void startAttempt();
    QNetworkRequest buildRequest(const UrlSessionConfiguration &configuration);
    void send(QNetworkAccessManager &manager, const QNetworkRequest &request);
    QNetworkAccessManager *proxiedManager(const UrlSession &session);
    void onMetaData();
    void onReadyRead();
    void onFinished();
    void onSslErrors(const QList<QSslError> &errors);
    void onUploadProgress(qint64 sent, qint64 total);
    void deliverResponse(const UrlResponse &response);
    void onDisposition(ResponseDisposition disposition);
    void deliverData(const QByteArray &bytes);
    void handleRedirect();
    void raiseAuthenticationChallenge();
    // Qt's proxy asks who we are; only an answer given inside this call reaches
    // it, a later one re-sends the request with it.
    void raiseProxyChallenge(const QNetworkProxy &proxy, QAuthenticator *authenticator);
    bool awaitsProxyCredentials() const;
    void finishAttempt();
    void complete(std::optional<Error> error);
    void dropReply();
    void restartIdleTimer();
    void requestBodyStream();
    bool mayCacheResponse() const;
    void offerResponseToCache();
    void storeInCache(const CachedUrlResponse &cached);

    Kind m_kind; // a data task may become a download
    bool m_streamed = false;
    bool m_awaitingCacheAnswer = false;
    std::shared_ptr<QIODevice> m_bodyStream;        // given for the next attempt
    std::shared_ptr<QIODevice> m_attemptBodyStream; // read by the attempt in flight
    UrlSessionTaskMetrics m_metrics;
    const quint64 m_identifier;
    std::weak_ptr<UrlSession> m_session;
    UrlRequest m_originalRequest;
    UrlRequest m_currentRequest;
    std::optional<QByteArray> m_uploadData;
    QString m_uploadFile;
    std::optional<UrlResponse> m_response;
    std::optional<Error> m_error;
    State m_state = State::Suspended;
    qint64 m_bytesSent = 0;
    qint64 m_bytesExpectedToSend = 0;
    qint64 m_bytesReceived = 0;
    QString m_description;
    float m_priority = 0.5f;

    // The attempt in flight; a redirect or a credential starts another one.
    QPointer<QNetworkReply> m_reply;
    quint64 m_generation = 0;
    Attempt m_attempt;
    // What carries over from one attempt to the next.
    QList<QSslError> m_ignoredSslErrors;
    std::optional<UrlCredential> m_credentialForNextAttempt;
    QString m_credentialMethod;
    QByteArray m_credentialChallenge;
    int m_authenticationFailures = 0;
    // The proxy's answer came after Qt had given up: it is kept for the attempt that re-sends.
    std::optional<UrlCredential> m_proxyCredentialForNextAttempt;
    int m_proxyAuthenticationAnswers = 0;
    int m_proxyResends = 0;
    // Where this task's requests through a proxy go. Qt's question for the
    // proxy's password names no request, and Qt keeps the answer per manager
    // and proxy: on the session's shared manager another task would be asked
    // this one's question, and given its answer.
    QPointer<QNetworkAccessManager> m_proxiedManager;
    int m_redirects = 0;
    QTimer m_idleTimer;
    std::unique_ptr<QTemporaryFile> m_downloadFile;
    CompletionHandler m_completionHandler;
    QByteArray m_collected; // the body for a completion handler
};

} // namespace tavi::net
