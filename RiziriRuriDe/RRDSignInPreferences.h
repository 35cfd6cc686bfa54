#pragma once

#include <QString>
#include <QUrl>

// The provider's servers (scheme and host) and the tags sent with every request.
// Deployment values; tests point the servers at loopback peers.
class RRDSignInPreferences {
public:
    struct Servers {
        QUrl authorization{QStringLiteral("https://accounts.google.com")};
        QUrl token{QStringLiteral("https://oauth2.googleapis.com")};
        QUrl userInfo{QStringLiteral("https://www.googleapis.com")};
    };

    static QUrl googleAuthorizationServer();
    static QUrl googleTokenServer();
    static QUrl googleUserInfoServer();
    static void setServers(const Servers &servers);
    static Servers servers();

    // `path` (and `query`, already encoded) on a server.
    static QUrl endpoint(const QUrl &server, const QString &path, const QString &query = {});

    static QString versionTag();     // "rrd-9.0.0"
    static QString environmentTag(); // "macos"
    static inline const QString versionParameter = QStringLiteral("rrdsdk");
    static inline const QString environmentParameter = QStringLiteral("rrdenv");
};
