#pragma once

#include <QByteArray>
#include <QList>
#include <QSslConfiguration>
#include <QString>

#include <memory>
#include <utility>

class KVSSessionCookieStorage;

namespace tavi::net {

// How a session is set up. A session caches responses only in a disk cache
// the caller names here, so the ephemeral and the default kinds behave alike;
// a background session runs in this process.
struct UrlSessionConfiguration {
    enum class Kind { Default, Ephemeral, Background };

    Kind kind = Kind::Ephemeral;
    QString identifier; // background sessions only
    // Null: the session neither sends nor keeps cookies.
    std::shared_ptr<KVSSessionCookieStorage> cookieStorage;
    // Also carries the minimum TLS version and extra trusted roots.
    QSslConfiguration sslConfiguration = defaultSsl();
    double timeoutIntervalForRequest = 60.0;
    bool allowsCellularAccess = true; // carried, no meaning here
    QList<std::pair<QByteArray, QByteArray>> additionalHeaders;
    // A directory for the session's disk cache; empty: nothing is cached.
    QString urlCacheDirectory;
    qint64 urlCacheMaximumSize = 0; // bytes; 0: the disk cache's own default

    static UrlSessionConfiguration ephemeral() { return {}; }
    static UrlSessionConfiguration background(QString identifier)
    {
        UrlSessionConfiguration c;
        c.kind = Kind::Background;
        c.identifier = std::move(identifier);
        return c;
    }

private:
    static QSslConfiguration defaultSsl()
    {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setProtocol(QSsl::TlsV1_2OrLater);
        return ssl;
    }
};

} // namespace tavi::net
