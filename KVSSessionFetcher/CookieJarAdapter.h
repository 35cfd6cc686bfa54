#pragma once

#include <QNetworkCookie>
#include <QNetworkCookieJar>

#include <memory>

class KVSSessionCookieStorage;

namespace tavi::net {

// Lets Qt read and write a session's cookie storage. Qt's own checks come first:
// a host-only cookie gets the host as its domain, and a cookie for a foreign
// domain or a public suffix is refused before it reaches the storage.
class CookieJarAdapter : public QNetworkCookieJar {
public:
    explicit CookieJarAdapter(std::shared_ptr<KVSSessionCookieStorage> storage);

    QList<QNetworkCookie> cookiesForUrl(const QUrl &url) const override;
    bool setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url) override;

private:
    std::shared_ptr<KVSSessionCookieStorage> m_storage;
};

} // namespace tavi::net
