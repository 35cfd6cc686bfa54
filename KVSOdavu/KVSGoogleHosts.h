#pragma once

#include <QUrl>

// Where the identity provider's authorization server and API live (scheme and
// host). Deployment values; tests point them at loopback peers.
struct KVSGoogleHosts {
    QUrl authorizationServer{QStringLiteral("https://accounts.google.com")};
    QUrl apiServer{QStringLiteral("https://www.googleapis.com")};

    static KVSGoogleHosts current();
    static void setCurrent(const KVSGoogleHosts &hosts);

    // `path` on `base`, keeping the base's scheme, host and port.
    static QUrl resolved(const QUrl &base, const QString &path);
};
