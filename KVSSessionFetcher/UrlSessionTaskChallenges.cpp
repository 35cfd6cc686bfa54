/*
 * Answers three kinds of challenge: TLS errors as a server-trust question, the proxy's request for
 * credentials, and a server's 401. For TLS errors and the proxy, Qt takes an answer only inside
 * its signal, so an inSlot flag tells the delegate's callback whether it still is; a later answer
 * is kept for a re-sent attempt, and onFinished runs again if the reply already ended. A 401 is
 * raised after the reply ends, and its answer starts an attempt with the credential, cancels, or
 * delivers the 401.
 */
#include "KVSSessionFetcher/UrlSessionTask.h"

#include "KVSSessionFetcher/UrlError.h"
#include "KVSSessionFetcher/UrlSession.h"

#include <QAuthenticator>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSslConfiguration>

#include <algorithm>

namespace tavi::net {

namespace {

QString challengeRealm(const QByteArray &header)
{
    // 'Basic realm="api"' gives "api"; an unquoted realm matches nothing and gives an empty
    // string.
    static const QRegularExpression realm(QStringLiteral(R"(realm\s*=\s*"([^"]*)\")"),
                                          QRegularExpression::CaseInsensitiveOption);
    const auto match = realm.match(QString::fromLatin1(header));
    return match.hasMatch() ? match.captured(1) : QString();
}

QString challengeMethod(const QByteArray &header)
{
    // The first word of the header decides: "Bearer abc" is neither basic nor digest and maps to
    // the default method.
    const QByteArray scheme = header.trimmed().split(' ').value(0).toLower();
    if (scheme == "basic") {
        return kAuthenticationMethodHTTPBasic;
    }
    if (scheme == "digest") {
        return kAuthenticationMethodHTTPDigest;
    }
    return kAuthenticationMethodDefault;
}

} // namespace

void UrlSessionTask::onSslErrors(const QList<QSslError> &errors)
{
    const auto delegate = this->delegate();
    const auto session = m_session.lock();
    // Without a delegate nothing is ignored, so the errors stand and Qt fails the reply.
    if (!m_reply || !delegate || !session) {
        return;
    }
    // all_of is true for an empty list too, so an empty report also returns here.
    const bool acceptedBefore = std::all_of(errors.begin(), errors.end(),
                                            [this](const QSslError &e) { return m_ignoredSslErrors.contains(e); });
    if (acceptedBefore) {
        return; // Qt reports them even when told to ignore them
    }
    ServerTrust trust{m_reply->sslConfiguration().peerCertificateChain(), m_currentRequest.url.host(), errors};
    AuthenticationChallenge challenge;
    // A URL without a port is reported with 443.
    challenge.protectionSpace = ProtectionSpace{m_currentRequest.url.host(),      m_currentRequest.url.port(443),
                                                QStringLiteral("https"),          {},
                                                kAuthenticationMethodServerTrust, false};
    challenge.serverTrust = trust;
    m_attempt.trust = Trust::Pending;
    // Qt needs its answer inside this slot; a later answer re-sends the request
    // with these errors accepted from the start.
    auto inSlot = std::make_shared<bool>(true);
    std::weak_ptr<UrlSessionTask> weak = weak_from_this();
    const quint64 generation = m_generation;
    delegate->didReceiveChallenge(
        *session, *this, challenge,
        [weak, generation, inSlot, errors](ChallengeDisposition disposition, std::optional<UrlCredential>) {
            const auto task = weak.lock();
            if (!task || task->m_generation != generation || task->m_attempt.trust != Trust::Pending) {
                return;
            }
            switch (disposition) {
            case ChallengeDisposition::UseCredential:
                task->m_attempt.trust = Trust::Accepted;
                // Inside the slot Qt can still go on with this reply; after it, the errors are
                // stored so the re-sent attempt accepts them from the start.
                if (*inSlot && task->m_reply) {
                    task->m_reply->ignoreSslErrors();
                    return;
                }
                task->m_ignoredSslErrors = errors;
                break;
            case ChallengeDisposition::CancelAuthenticationChallenge: task->m_attempt.trust = Trust::Cancelled; break;
            default: task->m_attempt.trust = Trust::Refused; break;
            }
            // onFinished returned while trust was Pending; if the reply has ended since, it runs
            // again now with the answer.
            if (!*inSlot) {
                task->m_attempt.trustAnsweredLate = true;
                if (task->m_attempt.replyFinished) {
                    task->onFinished();
                }
            }
        });
    *inSlot = false;
}

bool UrlSessionTask::awaitsProxyCredentials() const
{
    // True only after this attempt's own manager was asked by the proxy, which makes a 407 the
    // proxy's refusal rather than a server's.
    return m_attempt.proxyAsked;
}

void UrlSessionTask::raiseProxyChallenge(const QNetworkProxy &proxy, QAuthenticator *authenticator)
{
    m_attempt.proxyAsked = true;
    // A kept credential is consumed: each one is given to a single re-sent attempt.
    if (const auto credential = std::exchange(m_proxyCredentialForNextAttempt, std::nullopt)) {
        authenticator->setUser(credential->user); // the answer given to this attempt's predecessor
        authenticator->setPassword(credential->password);
        return;
    }
    const auto delegate = this->delegate();
    const auto session = m_session.lock();
    if (!delegate || !session || m_state != State::Running) {
        return; // unanswered: Qt ends the request with the proxy's refusal
    }
    AuthenticationChallenge challenge;
    challenge.protectionSpace =
        ProtectionSpace{proxy.hostName(),
                        proxy.port(),
                        proxy.type() == QNetworkProxy::Socks5Proxy ? QStringLiteral("socks5") : QStringLiteral("http"),
                        authenticator->realm(),
                        kAuthenticationMethodDefault,
                        true};
    // Counts credentials given to the proxy so far across attempts, not attempts.
    challenge.previousFailureCount = m_proxyAuthenticationAnswers;
    m_attempt.proxyChallengePending = true;
    auto inSlot = std::make_shared<bool>(true);
    std::weak_ptr<UrlSessionTask> weak = weak_from_this();
    const quint64 generation = m_generation;
    delegate->didReceiveChallenge(
        *session, *this, challenge,
        [weak, generation, inSlot, authenticator](ChallengeDisposition disposition,
                                                  std::optional<UrlCredential> credential) {
            const auto task = weak.lock();
            if (!task || task->m_generation != generation || !task->m_attempt.proxyChallengePending) {
                return;
            }
            task->m_attempt.proxyChallengePending = false;
            // A credential that only trusts a server has no password for the proxy and is treated
            // as no answer.
            if (disposition == ChallengeDisposition::UseCredential && credential && !credential->trustsServer) {
                ++task->m_proxyAuthenticationAnswers;
                // Qt sends it only on an attempt that may carry credentials, which
                // this one may not be: it is kept for the attempt that re-sends.
                task->m_proxyCredentialForNextAttempt = credential;
                if (*inSlot) {
                    authenticator->setUser(credential->user);
                    authenticator->setPassword(credential->password);
                    return;
                }
            } else if (disposition == ChallengeDisposition::CancelAuthenticationChallenge) {
                task->m_attempt.proxyChallengeCancelled = true; // Qt ends the request unanswered
            }
            if (!*inSlot && task->m_attempt.replyFinished) {
                task->onFinished();
            }
        });
    *inSlot = false;
}

void UrlSessionTask::raiseAuthenticationChallenge()
{
    // Called from onFinished after a 401 reply ends; onMetaData held it only if WWW-Authenticate
    // was present.
    const UrlResponse response = m_attempt.heldResponse;
    const QByteArray header = *response.value("WWW-Authenticate");
    AuthenticationChallenge challenge;
    challenge.protectionSpace =
        ProtectionSpace{m_currentRequest.url.host(),
                        m_currentRequest.url.port(m_currentRequest.url.scheme() == u"https" ? 443 : 80),
                        m_currentRequest.url.scheme().toLower(),
                        challengeRealm(header),
                        challengeMethod(header),
                        false};
    challenge.previousFailureCount = m_authenticationFailures;
    challenge.failureResponse = response;
    const auto delegate = this->delegate();
    const auto session = m_session.lock();
    const auto answer = [this, response](ChallengeDisposition disposition, std::optional<UrlCredential> credential) {
        if (disposition == ChallengeDisposition::UseCredential && credential && !credential->trustsServer) {
            // Counted when a credential is given, so a first challenge reports 0 failures and a
            // 401 after one credential reports 1.
            ++m_authenticationFailures;
            m_credentialForNextAttempt = credential;
            m_credentialChallenge = *response.value("WWW-Authenticate");
            m_credentialMethod = challengeMethod(m_credentialChallenge);
            startAttempt();
        } else if (disposition == ChallengeDisposition::CancelAuthenticationChallenge) {
            complete(urlError(kUrlErrorCancelled, m_currentRequest.url, QStringLiteral("cancelled")));
        } else {
            // No credential: the refusal is the answer, body and all.
            deliverResponse(response);
        }
    };
    if (!delegate || !session) {
        // With no one to ask, the 401 is delivered as the answer.
        answer(ChallengeDisposition::PerformDefaultHandling, std::nullopt);
        return;
    }
    std::weak_ptr<UrlSessionTask> weak = weak_from_this();
    const quint64 generation = m_generation;
    delegate->didReceiveChallenge(
        *session, *this, challenge,
        [weak, generation, answer](ChallengeDisposition disposition, std::optional<UrlCredential> credential) {
            const auto task = weak.lock();
            if (task && task->m_generation == generation && task->m_state == State::Running &&
                task->m_attempt.held == Held::Authentication) {
                answer(disposition, std::move(credential));
            }
        });
}

} // namespace tavi::net
