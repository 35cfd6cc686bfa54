/*
 * Keeps the provider's server addresses in one process-wide value behind a mutex, so they can be
 * swapped from any thread. Each getter copies the whole set under the lock and returns one field.
 * endpoint puts a path and an already-encoded query on a server URL.
 */
#include "RiziriRuriDe/RRDSignInPreferences.h"

#include <mutex>

namespace {
std::mutex g_mutex;
RRDSignInPreferences::Servers &storage()
{
    // A function-local static, built with the Servers defaults on first use, so no setServers call
    // is needed.
    static RRDSignInPreferences::Servers servers;
    return servers;
}
} // namespace

RRDSignInPreferences::Servers RRDSignInPreferences::servers()
{
    std::lock_guard lock(g_mutex);
    return storage();
}

void RRDSignInPreferences::setServers(const Servers &servers)
{
    std::lock_guard lock(g_mutex);
    storage() = servers;
}

QUrl RRDSignInPreferences::googleAuthorizationServer()
{
    return servers().authorization;
}
QUrl RRDSignInPreferences::googleTokenServer()
{
    return servers().token;
}
QUrl RRDSignInPreferences::googleUserInfoServer()
{
    return servers().userInfo;
}

QUrl RRDSignInPreferences::endpoint(const QUrl &server, const QString &path, const QString &query)
{
    QUrl url = server;
    url.setPath(path);
    // An empty query becomes a null string, which clears any query the server URL carried.
    url.setQuery(query.isEmpty() ? QString() : query, QUrl::StrictMode);
    return url;
}

QString RRDSignInPreferences::versionTag()
{
    return QStringLiteral("rrd-%1").arg(QStringLiteral("9.0.0"));
}

QString RRDSignInPreferences::environmentTag()
{
    return QStringLiteral("macos");
}
