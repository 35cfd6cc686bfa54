/*
 * Implements a session that signs outgoing requests with a bearer token from its authorization
 * state, and archives itself. Each authorize call appends the request to a locked pending list,
 * then asks the state for fresh tokens. The answer runs settle, which takes the whole list and
 * gives each entry either an Authorization header or an error. The delegate may then replace any
 * error, and report hands the entry on. Report queues the callback onto the fetcher service's
 * callback object or, failing that, the application object. create and decodeWithCoder fill the
 * user fields, preferring claims in the stored ID token over the strings passed in.
 */
#include "KVSOdavu/KVSAuthSession.h"

#include "KVSOdavu/KVSGoogleHosts.h"
#include "Odavu/ODRArchiveHelpers.h"
#include "Odavu/ODRIDToken.h"
#include "platform/core/HeaderValue.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace {

// Archive keys shared by archive and decodeWithCoder; changing one makes sessions already stored
// unreadable.
const QString kAuthStateKey = QStringLiteral("authState");
const QString kServiceProviderKey = QStringLiteral("serviceProvider");
const QString kUserIDKey = QStringLiteral("userID");
const QString kUserEmailKey = QStringLiteral("userEmail");
const QString kUserEmailIsVerifiedKey = QStringLiteral("userEmailIsVerified");

// A string claim, or a boolean one as its text: the provider sends "email_verified"
// as a JSON boolean, and dropping it would report every address as unverified.
std::optional<QString> claimText(const QVariantMap &claims, const QString &key, bool acceptBoolean)
{
    const auto it = claims.constFind(key);
    if (it == claims.constEnd())
        return std::nullopt;
    // Only a string, or a boolean when allowed, is taken; a number or other type yields nullopt,
    // so create falls back to the argument.
    if (it->metaType().id() == QMetaType::QString)
        return it->toString();
    if (acceptBoolean && it->metaType().id() == QMetaType::Bool)
        return it->toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return std::nullopt;
}

// The platform's reading of a string as a flag: optional blanks, an optional sign and
// leading zeros, then Y, y, T, t or a digit 1 to 9.
bool textBoolValue(const QString &text)
{
    // Worked cases: " +007" skips the blank, the sign and two zeros, then reads '7' as true; "000"
    // runs off the end as false; "-1" is true; "false" and "no" are false.
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    if (i < text.size() && (text.at(i) == u'+' || text.at(i) == u'-'))
        ++i;
    while (i < text.size() && text.at(i) == u'0')
        ++i;
    if (i >= text.size())
        return false;
    const QChar c = text.at(i);
    return c == u'Y' || c == u'y' || c == u'T' || c == u't' || (c >= u'1' && c <= u'9');
}

bool isAuthorizable(const QUrl &url, bool authorizeAll)
{
    if (authorizeAll || url.isEmpty())
        return true;
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 || url.isLocalFile();
}

} // namespace

// Only the two session codes map back; any other raw value, such as 2, gives nullopt.
std::optional<KVSAuthSession::ErrorCode> KVSAuthSession::errorCodeFromRaw(qint64 raw)
{
    if (raw == cannotAuthorizeRequest || raw == accessTokenEmptyForRequest)
        return static_cast<ErrorCode>(raw);
    return std::nullopt;
}

// The error's payload carries the request under requestKey, so a receiver can tell which request
// failed.
tavi::Error KVSAuthSession::makeError(ErrorCode code, const tavi::net::UrlRequest &request)
{
    return tavi::Error(errorDomain, code, {{requestKey, QVariant::fromValue(request)}});
}

// Only the auth state is set here; create fills the user fields afterwards.
KVSAuthSession::KVSAuthSession(Private, std::shared_ptr<ODRAuthState> authState) : m_authState(std::move(authState))
{
}

// Returns null for a null state. The ID token comes from the last token response, else from the
// last authorization response. If it decodes, each claim overrides its argument one by one: a
// token with "sub" but no "email" gives the user ID from the claim and the email from the
// argument.
std::shared_ptr<KVSAuthSession> KVSAuthSession::create(std::shared_ptr<ODRAuthState> authState,
                                                       std::optional<QString> serviceProvider,
                                                       std::optional<QString> userID, std::optional<QString> userEmail,
                                                       std::optional<QString> userEmailIsVerified)
{
    if (!authState)
        return nullptr;
    auto session = std::make_shared<KVSAuthSession>(Private{}, authState);
    session->m_serviceProvider = std::move(serviceProvider);

    std::optional<QString> idToken;
    if (const auto token = authState->lastTokenResponse())
        idToken = token->idToken();
    if (!idToken) {
        if (const auto authorization = authState->lastAuthorizationResponse())
            idToken = authorization->idToken();
    }
    std::optional<QVariantMap> claims;
    if (idToken) {
        if (const auto decoded = ODRIDToken::fromIDTokenString(*idToken))
            claims = decoded->claims();
    }
    if (claims) {
        const auto subject = claimText(*claims, QStringLiteral("sub"), false);
        // A missing or non-string claim keeps the value that was passed in.
        session->m_userID = subject ? subject : userID;
        const auto email = claimText(*claims, QStringLiteral("email"), false);
        session->m_userEmail = email ? email : userEmail;
        const auto verified = claimText(*claims, QStringLiteral("email_verified"), true);
        // A boolean claim arrives as "true" or "false", which userEmailIsVerified reads back
        // through textBoolValue.
        session->m_userEmailIsVerified = verified ? verified : userEmailIsVerified;
    } else {
        session->m_userID = std::move(userID);
        session->m_userEmail = std::move(userEmail);
        session->m_userEmailIsVerified = std::move(userEmailIsVerified);
    }
    return session;
}

ODRServiceConfiguration KVSAuthSession::configurationForGoogle()
{
    // Hosts are read at call time, so a later setCurrent does not change a configuration already
    // built.
    const KVSGoogleHosts hosts = KVSGoogleHosts::current();
    return ODRServiceConfiguration(
        KVSGoogleHosts::resolved(hosts.authorizationServer, QStringLiteral("/o/oauth2/v2/auth")),
        KVSGoogleHosts::resolved(hosts.apiServer, QStringLiteral("/oauth2/v4/token")));
}

bool KVSAuthSession::userEmailIsVerified() const
{
    // Absent text is false; stored "false" is false because 'f' is not accepted; "1", "true" and
    // "YES" are true.
    return m_userEmailIsVerified && textBoolValue(*m_userEmailIsVerified);
}

void KVSAuthSession::setDelegate(std::weak_ptr<KVSAuthSessionDelegate> delegate)
{
    std::lock_guard lock(m_mutex);
    // Held weakly, so the session does not keep its delegate alive.
    m_delegate = std::move(delegate);
}

std::shared_ptr<KVSAuthSessionDelegate> KVSAuthSession::delegate() const
{
    std::lock_guard lock(m_mutex);
    // Null once the delegate has been destroyed.
    return m_delegate.lock();
}

std::shared_ptr<KVSSessionFetcherServiceProtocol> KVSAuthSession::fetcherService() const
{
    std::lock_guard lock(m_mutex);
    // Null once the service has gone, and report then falls back to the application object.
    return m_fetcherService.lock();
}

void KVSAuthSession::setFetcherService(const std::shared_ptr<KVSSessionFetcherServiceProtocol> &service)
{
    std::lock_guard lock(m_mutex);
    m_fetcherService = service;
}

void KVSAuthSession::authorizeRequest(tavi::net::UrlRequest request, DidFinishSelector didFinish)
{
    // Both authorize routes queue alike; only the kind of callback stored differs.
    enqueue({std::move(request), std::move(didFinish), std::nullopt});
}

void KVSAuthSession::authorizeRequestWithCompletion(tavi::net::UrlRequest request, CompletionHandler handler)
{
    enqueue({std::move(request), std::move(handler), std::nullopt});
}

// The entry is appended before the lock is released and before the token request, so an answer
// that comes back at once still finds it. Each call starts its own fresh-token request, but one
// answer settles the whole list, so later answers may find it empty.
void KVSAuthSession::enqueue(AuthorizationArguments arguments)
{
    {
        std::lock_guard lock(m_mutex);
        m_authorizationArgs.append(std::move(arguments));
    }
    QVariantMap parameters;
    if (const auto delegate = this->delegate()) {
        // Parameters stay empty with no delegate or when it returns nullopt.
        if (const auto extra = delegate->additionalTokenRefreshParametersForAuthSession(*this))
            parameters = *extra;
    }
    // The captured pointer keeps the session alive until the token answer arrives.
    auto self = shared_from_this();
    m_authState->performActionWithFreshTokens(
        [self](std::optional<QString> accessToken, std::optional<QString>, std::optional<tavi::Error> error) {
            self->settle(accessToken, error);
        },
        parameters);
}

void KVSAuthSession::settle(const std::optional<QString> &accessToken, const std::optional<tavi::Error> &error)
{
    // One fresh-token answer settles everything waiting at that moment; the decisions
    // are made after the list is taken, so no delegate runs under the lock.
    QList<AuthorizationArguments> pending;
    {
        std::lock_guard lock(m_mutex);
        // Entries enqueued after this swap wait for the answer to their own request.
        pending.swap(m_authorizationArgs);
    }
    // The flag is read once, so every entry in this batch sees the same value.
    const bool authorizeAll = m_shouldAuthorizeAllRequests.load();
    // Each entry is a copy so its request and error can be changed before it is handed on.
    for (AuthorizationArguments entry : pending) {
        // A refresh error is attached first, but it is cleared below if a header can still be set.
        if (error)
            entry.error = error;
        // An empty token counts as no token.
        const bool hasToken = accessToken && !accessToken->isEmpty();
        const auto authorization = hasToken ? tavi::http::bearerAuthorization(*accessToken) : std::nullopt;
        if (isAuthorizable(entry.request.url, authorizeAll) && authorization) {
            entry.request.setValue(*authorization, "Authorization");
            entry.error.reset();
        } else if (!entry.error) {
            entry.error = makeError(hasToken ? cannotAuthorizeRequest : accessTokenEmptyForRequest, entry.request);
        }
        const auto delegate = this->delegate();
        // Only failed entries go to the delegate, and only when it opts in.
        if (entry.error && delegate && delegate->respondsToUpdateError()) {
            auto self = shared_from_this();
            const tavi::Error original = *entry.error;
            delegate->updateErrorForAuthSession(*this, original,
                                                [self, entry](std::optional<tavi::Error> replacement) mutable {
                                                    if (replacement)
                                                        entry.error = std::move(replacement);
                                                    self->report(std::move(entry));
                                                });
        } else {
            report(std::move(entry));
        }
    }
}

// Picks the queue object: the fetcher service's callback object, else the application object. With
// neither, the entry is dropped and its callback never runs.
void KVSAuthSession::report(AuthorizationArguments entry)
{
    QObject *queue = nullptr;
    if (const auto service = fetcherService())
        queue = service->callbackQueue();
    if (!queue)
        queue = QCoreApplication::instance();
    if (!queue)
        return;
    auto self = shared_from_this();
    // Queued delivery runs the callback from the queue object's event loop, never inside settle's
    // call stack.
    QMetaObject::invokeMethod(
        queue,
        [self, entry = std::move(entry)]() mutable {
            // An empty callback of either kind is skipped without effect.
            if (auto *completion = std::get_if<CompletionHandler>(&entry.callback)) {
                if (*completion)
                    (*completion)(entry.request, entry.error);
            } else if (auto *didFinish = std::get_if<DidFinishSelector>(&entry.callback)) {
                if (*didFinish)
                    (*didFinish)(*self, entry.request, entry.error);
            }
        },
        Qt::QueuedConnection);
}

void KVSAuthSession::stopAuthorization()
{
    std::lock_guard lock(m_mutex);
    // Cleared entries are never settled, so their callbacks never run.
    m_authorizationArgs.clear();
}

void KVSAuthSession::stopAuthorizationForRequest(const tavi::net::UrlRequest &request)
{
    std::lock_guard lock(m_mutex);
    // Removes only the first equal request; duplicates stay queued.
    for (qsizetype i = 0; i < m_authorizationArgs.size(); ++i) {
        if (m_authorizationArgs.at(i).request == request) {
            m_authorizationArgs.removeAt(i);
            return;
        }
    }
}

bool KVSAuthSession::isAuthorizingRequest(const tavi::net::UrlRequest &request) const
{
    // True only while the request waits in the list; once settle has taken it, this is false even
    // before its callback runs.
    std::lock_guard lock(m_mutex);
    for (const auto &entry : m_authorizationArgs) {
        if (entry.request == request)
            return true;
    }
    return false;
}

bool KVSAuthSession::isAuthorizedRequest(const tavi::net::UrlRequest &request) const
{
    // Checks only that a non-empty header exists, not whether the token is still valid.
    const auto value = request.value("Authorization");
    return value && !value->isEmpty();
}

std::optional<bool> KVSAuthSession::primeForRefresh()
{
    // Without a refresh token the state is left untouched and false is returned; nullopt is never
    // returned.
    if (!m_authState->refreshToken())
        return false;
    m_authState->setNeedsTokenRefresh();
    return true;
}

tavi::KeyedArchiveWriter KVSAuthSession::archive(const QString &recordedClassName) const
{
    // The auth state is written as a nested archive; the four strings are written as they are,
    // absent ones included.
    tavi::KeyedArchiveWriter coder(recordedClassName);
    coder.encodeObject(kAuthStateKey, m_authState->archive());
    coder.encodeString(kServiceProviderKey, m_serviceProvider);
    coder.encodeString(kUserIDKey, m_userID);
    coder.encodeString(kUserEmailKey, m_userEmail);
    coder.encodeString(kUserEmailIsVerifiedKey, m_userEmailIsVerified);
    return coder;
}

std::shared_ptr<KVSAuthSession> KVSAuthSession::decodeWithCoder(const tavi::KeyedArchiveReader &coder)
{
    // A missing or undecodable state gives null; the strings then pass through create, so ID-token
    // claims again override the stored values.
    auto state = ODRArchiveHelpers::decodeNested<ODRAuthState>(coder, kAuthStateKey);
    if (!state)
        return nullptr;
    return create(std::move(state), coder.decodeString(kServiceProviderKey), coder.decodeString(kUserIDKey),
                  coder.decodeString(kUserEmailKey), coder.decodeString(kUserEmailIsVerifiedKey));
}
