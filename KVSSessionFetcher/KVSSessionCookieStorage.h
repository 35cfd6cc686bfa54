#pragma once

#include <QList>
#include <QNetworkCookie>
#include <QUrl>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tavi::net {
class UrlSessionTask;
}

// The in-memory cookie jar of fetches, so they neither read nor leave cookies
// in any store of the user. Safe to use from any thread.
class KVSSessionCookieStorage {
public:
    enum class CookieAcceptPolicy { Always = 0, Never = 1, OnlyFromMainDocumentDomain = 2 };

    KVSSessionCookieStorage() = default;
    KVSSessionCookieStorage(const KVSSessionCookieStorage &) = delete;
    KVSSessionCookieStorage &operator=(const KVSSessionCookieStorage &) = delete;

    // The process-wide store, made on first use.
    static std::shared_ptr<KVSSessionCookieStorage> shared();

    QList<QNetworkCookie> cookies() const;
    void setCookie(const std::optional<QNetworkCookie> &cookie);
    void setCookies(const QList<QNetworkCookie> &cookies);
    void setCookies(const QList<QNetworkCookie> &cookies, const QUrl &url, const std::optional<QUrl> &mainDocumentURL);
    void deleteCookie(const std::optional<QNetworkCookie> &cookie);
    void removeAllCookies();

    // nullopt when no cookie matches.
    std::optional<QList<QNetworkCookie>> cookiesForURL(const QUrl &url);
    void storeCookies(const QList<QNetworkCookie> &cookies, const tavi::net::UrlSessionTask &task);
    void getCookiesForTask(const tavi::net::UrlSessionTask &task,
                           const std::function<void(std::optional<QList<QNetworkCookie>>)> &completionHandler);

    CookieAcceptPolicy cookieAcceptPolicy() const;
    void setCookieAcceptPolicy(CookieAcceptPolicy policy);

    static bool hasCookieExpired(const QNetworkCookie &cookie);

private:
    std::optional<QNetworkCookie> cookieMatchingCookie(const QNetworkCookie &cookie) const; // lock held
    void removeExpiredCookies();                                                            // lock held
    void internalSetCookie(const QNetworkCookie &cookie);                                   // lock held
    void setCookiesUnsynchronized(const QList<QNetworkCookie> &cookies);                    // lock held

    mutable std::recursive_mutex m_mutex;
    QList<QNetworkCookie> m_cookies;
    CookieAcceptPolicy m_policy = CookieAcceptPolicy::Always;
};
