/*
 * Bridges Qt's cookie jar calls to a KVSSessionCookieStorage. Reads return whatever the storage
 * holds for the URL. Writes normalize each cookie against the URL, keep those that validateCookie
 * accepts, and store them in one call. A null storage gives no cookies and refuses every write.
 */
#include "KVSSessionFetcher/CookieJarAdapter.h"

#include "KVSSessionFetcher/KVSSessionCookieStorage.h"

namespace tavi::net {

CookieJarAdapter::CookieJarAdapter(std::shared_ptr<KVSSessionCookieStorage> storage) : m_storage(std::move(storage))
{
}

QList<QNetworkCookie> CookieJarAdapter::cookiesForUrl(const QUrl &url) const
{
    if (!m_storage) {
        return {};
    }
    // A storage answer of nullopt becomes an empty list.
    return m_storage->cookiesForURL(url).value_or(QList<QNetworkCookie>{});
}

bool CookieJarAdapter::setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url)
{
    if (!m_storage) {
        return false;
    }
    QList<QNetworkCookie> accepted;
    for (QNetworkCookie cookie : cookieList) {
        // Normalizing fills in a missing domain or path from the URL before the cookie is
        // validated.
        cookie.normalize(url);
        if (validateCookie(cookie, url)) {
            accepted.append(cookie);
        }
    }
    // When every cookie was refused, the storage is not called and Qt is told nothing was set.
    if (accepted.isEmpty()) {
        return false;
    }
    m_storage->setCookies(accepted, url, std::nullopt);
    return true;
}

} // namespace tavi::net
