/*
 * Keeps cookies in one mutex-guarded list. A cookie's identity is its name, domain and path, and a
 * new cookie replaces any stored one with the same identity. Every public method takes the
 * recursive mutex; the private helpers assume it is held, which is why the locked setCookies
 * overloads can call setCookiesUnsynchronized and internalSetCookie directly. Expired cookies are
 * pruned on each bulk store and each URL lookup, and the accept policy gates every store.
 */
#include "KVSSessionFetcher/KVSSessionCookieStorage.h"

#include "KVSSessionFetcher/UrlSessionTask.h"

#include <QDateTime>

namespace {

bool sameIdentity(const QNetworkCookie &a, const QNetworkCookie &b)
{
    return a.name() == b.name() && a.domain() == b.domain() && a.path() == b.path();
}

// Loopback hosts match each other's cookies in cookiesForURL, in place of suffix matching.
bool isLocalHostForm(const QString &host)
{
    return host.compare(u"localhost", Qt::CaseInsensitive) == 0 || host == u"::1" || host == u"127.0.0.1";
}

} // namespace

std::shared_ptr<KVSSessionCookieStorage> KVSSessionCookieStorage::shared()
{
    // A function-local static, so the store is built once even when the first calls race, and it
    // lives until the process exits.
    static const auto storage = std::make_shared<KVSSessionCookieStorage>();
    return storage;
}

QList<QNetworkCookie> KVSSessionCookieStorage::cookies() const
{
    std::lock_guard lock(m_mutex);
    return m_cookies;
}

bool KVSSessionCookieStorage::hasCookieExpired(const QNetworkCookie &cookie)
{
    // A cookie with no valid expiry date is never pruned; any other is compared as a UTC instant,
    // so its own time zone does not matter.
    if (cookie.isSessionCookie() || !cookie.expirationDate().isValid()) {
        return false;
    }
    return cookie.expirationDate() < QDateTime::currentDateTimeUtc();
}

std::optional<QNetworkCookie> KVSSessionCookieStorage::cookieMatchingCookie(const QNetworkCookie &cookie) const
{
    for (const QNetworkCookie &stored : m_cookies) {
        if (sameIdentity(stored, cookie)) {
            return stored;
        }
    }
    return std::nullopt;
}

void KVSSessionCookieStorage::removeExpiredCookies()
{
    // Walks backwards so that removeAt never shifts an unvisited element into the current index.
    for (qsizetype i = m_cookies.size() - 1; i >= 0; --i) {
        if (hasCookieExpired(m_cookies[i])) {
            m_cookies.removeAt(i);
        }
    }
}

void KVSSessionCookieStorage::internalSetCookie(const QNetworkCookie &cookie)
{
    if (m_policy == CookieAcceptPolicy::Never) {
        return;
    }
    // A cookie without a name, domain or path is dropped, so every stored cookie has a full
    // identity.
    if (cookie.name().isEmpty() || cookie.domain().isEmpty() || cookie.path().isEmpty()) {
        return;
    }
    // The old copy goes first, and an already expired cookie is then not added, so storing an
    // expired cookie deletes its stored match.
    m_cookies.removeIf([&cookie](const QNetworkCookie &stored) { return sameIdentity(stored, cookie); });
    if (!hasCookieExpired(cookie)) {
        m_cookies.append(cookie);
    }
}

void KVSSessionCookieStorage::setCookie(const std::optional<QNetworkCookie> &cookie)
{
    std::lock_guard lock(m_mutex);
    if (!cookie || m_policy == CookieAcceptPolicy::Never) {
        return;
    }
    internalSetCookie(*cookie);
}

void KVSSessionCookieStorage::setCookiesUnsynchronized(const QList<QNetworkCookie> &cookies)
{
    removeExpiredCookies();
    for (const QNetworkCookie &cookie : cookies) {
        internalSetCookie(cookie);
    }
}

void KVSSessionCookieStorage::setCookies(const QList<QNetworkCookie> &cookies)
{
    std::lock_guard lock(m_mutex);
    setCookiesUnsynchronized(cookies);
}

void KVSSessionCookieStorage::setCookies(const QList<QNetworkCookie> &cookies, const QUrl &url,
                                         const std::optional<QUrl> &mainDocumentURL)
{
    std::lock_guard lock(m_mutex);
    switch (m_policy) {
    case CookieAcceptPolicy::Never: return;
    case CookieAcceptPolicy::OnlyFromMainDocumentDomain:
        // Host suffix test: a url host of "img.example.com" passes against a main document host of
        // "example.com". A missing main document URL rejects the whole batch.
        if (!mainDocumentURL || mainDocumentURL->host().isEmpty() || !url.host().endsWith(mainDocumentURL->host())) {
            return;
        }
        break;
    case CookieAcceptPolicy::Always: break;
    }
    setCookiesUnsynchronized(cookies);
}

void KVSSessionCookieStorage::deleteCookie(const std::optional<QNetworkCookie> &cookie)
{
    if (!cookie) {
        return;
    }
    std::lock_guard lock(m_mutex);
    m_cookies.removeIf([&cookie](const QNetworkCookie &stored) { return sameIdentity(stored, *cookie); });
}

void KVSSessionCookieStorage::removeAllCookies()
{
    std::lock_guard lock(m_mutex);
    m_cookies.clear();
}

std::optional<QList<QNetworkCookie>> KVSSessionCookieStorage::cookiesForURL(const QUrl &url)
{
    std::lock_guard lock(m_mutex);
    removeExpiredCookies();
    const QString host = url.host().toLower();
    const QString path = url.path();
    const bool local = isLocalHostForm(host);
    // The leading dot lets a plain suffix test do domain matching: host "api.example.com" becomes
    // ".api.example.com", and cookie domain "example.com" becomes ".example.com", which it ends
    // with.
    const QString dottedHost = host.isEmpty() ? QString() : u'.' + host;
    const bool https = url.scheme().compare(u"https", Qt::CaseInsensitive) == 0;

    std::optional<QList<QNetworkCookie>> result;
    for (const QNetworkCookie &cookie : std::as_const(m_cookies)) {
        QString domain = cookie.domain().toLower();
        bool domainMatches = false;
        if (local) {
            domainMatches = isLocalHostForm(domain) || domain == u"localhost.local";
        } else if (!dottedHost.isEmpty()) {
            if (!domain.startsWith(u'.')) {
                domain.prepend(u'.');
            }
            domainMatches = dottedHost.endsWith(domain);
        }
        // Path "/" matches everything; otherwise the URL path must start with the cookie path, for
        // example cookie "/api" matches "/api/v1".
        const bool pathMatches = cookie.path() == u"/" || path.startsWith(cookie.path());
        const bool securityMatches = !cookie.isSecure() || https;
        if (domainMatches && pathMatches && securityMatches) {
            // The list is made only on the first match, so no match yields nullopt rather than an
            // empty list.
            if (!result) {
                result.emplace();
            }
            result->append(cookie);
        }
    }
    return result;
}

void KVSSessionCookieStorage::storeCookies(const QList<QNetworkCookie> &cookies, const tavi::net::UrlSessionTask &task)
{
    // Stored against the task's current request URL with no main document, so under
    // OnlyFromMainDocumentDomain nothing is stored.
    setCookies(cookies, task.currentRequest().url, std::nullopt);
}

void KVSSessionCookieStorage::getCookiesForTask(
    const tavi::net::UrlSessionTask &task,
    const std::function<void(std::optional<QList<QNetworkCookie>>)> &completionHandler)
{
    if (completionHandler) {
        completionHandler(cookiesForURL(task.currentRequest().url));
    }
}

KVSSessionCookieStorage::CookieAcceptPolicy KVSSessionCookieStorage::cookieAcceptPolicy() const
{
    std::lock_guard lock(m_mutex);
    return m_policy;
}

void KVSSessionCookieStorage::setCookieAcceptPolicy(CookieAcceptPolicy policy)
{
    std::lock_guard lock(m_mutex);
    m_policy = policy;
}
