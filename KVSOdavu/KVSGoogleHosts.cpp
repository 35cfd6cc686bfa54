/*
 * Keeps one process-wide host pair behind a mutex; current returns a copy, setCurrent replaces it,
 * and resolved puts a path on a base while dropping its query and fragment.
 */
#include "KVSOdavu/KVSGoogleHosts.h"

#include <mutex>

namespace {
std::mutex g_mutex;
KVSGoogleHosts &storage()
{
    static KVSGoogleHosts hosts;
    return hosts;
}
} // namespace

KVSGoogleHosts KVSGoogleHosts::current()
{
    std::lock_guard lock(g_mutex);
    return storage();
}

void KVSGoogleHosts::setCurrent(const KVSGoogleHosts &hosts)
{
    std::lock_guard lock(g_mutex);
    storage() = hosts;
}

QUrl KVSGoogleHosts::resolved(const QUrl &base, const QString &path)
{
    QUrl url = base;
    url.setPath(path);
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}
