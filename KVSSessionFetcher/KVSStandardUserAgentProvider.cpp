/*
 * Builds a user-agent string of the form identifier/version followed by Linux/ and the kernel
 * release numbers. The identifier comes from the given bundle map or, if none was given, from the
 * app's configured id and build version, falling back to the process name. Identifiers are cached
 * per bundle id across all providers, the OS part once per process, and each provider caches its
 * full string under a mutex.
 */
#include "KVSSessionFetcher/KVSStandardUserAgentProvider.h"

#include "platform/core/AppConfig.h"
#include "platform/core/BuildConfig.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QRegularExpression>

#include <sys/utsname.h>

namespace {

QString infoString(const QVariantMap &bundle, const char *key)
{
    return bundle.value(QLatin1StringView(key)).toString();
}

QString processName()
{
    // /proc/self/comm holds the kernel's name for this process; the application name is used if it
    // cannot be read or is empty.
    QFile comm(QStringLiteral("/proc/self/comm"));
    if (comm.open(QIODevice::ReadOnly)) {
        const QString name = QString::fromUtf8(comm.readAll()).trimmed();
        if (!name.isEmpty()) {
            return name;
        }
    }
    return QCoreApplication::applicationName();
}

} // namespace

KVSStandardUserAgentProvider::KVSStandardUserAgentProvider(std::optional<QVariantMap> bundle)
    : m_bundle(std::move(bundle))
{
}

std::optional<QString> KVSStandardUserAgentProvider::cachedUserAgent() const
{
    std::lock_guard lock(m_mutex);
    return m_cachedUserAgent;
}

QString KVSStandardUserAgentProvider::userAgent()
{
    // Two threads may both miss the cache and compute; the lock guards only the read and the
    // write, and both store the same value.
    if (const auto cached = cachedUserAgent()) {
        return *cached;
    }
    const QString computed = applicationIdentifier(m_bundle.value_or(mainBundle())) + u' ' + operatingSystemPart();
    std::lock_guard lock(m_mutex);
    m_cachedUserAgent = computed;
    return computed;
}

QVariantMap KVSStandardUserAgentProvider::mainBundle()
{
    return {{QStringLiteral("CFBundleIdentifier"), tavi::config::appId()},
            {QStringLiteral("CFBundleShortVersionString"), QString::fromLatin1(tavi::build::version)}};
}

QString KVSStandardUserAgentProvider::cleanedString(const QString &string)
{
    QString cleaned = string;
    // Example: "My App, Beta" becomes "My_App__Beta".
    cleaned.replace(u' ', u'_').replace(u',', u'_');
    static const QString separators = QStringLiteral("()<>@;:\\\"/[]?={}");
    // Remaining whitespace and separator characters are removed, e.g. "tool(x)" becomes "toolx".
    cleaned.removeIf([](QChar c) { return c.isSpace() || separators.contains(c); });
    return cleaned;
}

QString KVSStandardUserAgentProvider::applicationIdentifier(const QVariantMap &bundle)
{
    // Keyed only by CFBundleIdentifier, so two bundles with the same id but different user-agent
    // keys both get whichever result was cached first.
    static std::mutex cacheMutex;
    static QHash<QString, QString> cache;
    const QString key = infoString(bundle, "CFBundleIdentifier");
    std::lock_guard lock(cacheMutex);
    if (const auto found = cache.constFind(key); found != cache.constEnd()) {
        return *found;
    }
    QString name = infoString(bundle, "KVSUserAgentID");
    if (name.isEmpty()) {
        // Example: with no identifier and process name "sync", the name becomes "proc_sync".
        name = !key.isEmpty() ? key : QStringLiteral("proc_") + processName();
    }
    name = cleanedString(name);
    QString version = infoString(bundle, "KVSUserAgentVersion");
    if (version.isEmpty()) {
        version = infoString(bundle, "CFBundleShortVersionString");
    }
    if (version.isEmpty()) {
        version = infoString(bundle, "CFBundleVersion");
    }
    version = cleanedString(version);
    if (!version.isEmpty()) {
        // Example: "com.example.app" with version "1.2" gives "com.example.app/1.2"; with no
        // version the slash is left out.
        name += u'/' + version;
    }
    cache.insert(key, name);
    return name;
}

QString KVSStandardUserAgentProvider::versionOfRelease(const QString &release)
{
    // Up to three leading dot-separated numbers; a missing capture is empty and converts to 0, so
    // "5.15" gives "5.15.0" and "6.5.0-rc1" gives "6.5.0", and leading zeros are dropped.
    static const QRegularExpression numbers(QStringLiteral(R"(^(\d+)(?:\.(\d+))?(?:\.(\d+))?)"));
    const auto match = numbers.match(release);
    if (!match.hasMatch()) {
        // Also the result when uname fails and the release is empty.
        return QStringLiteral("0.0.0");
    }
    const auto part = [&match](int i) { return QString::number(match.captured(i).toLongLong()); };
    return QStringList{part(1), part(2), part(3)}.join(u'.');
}

QString KVSStandardUserAgentProvider::operatingSystemPart()
{
    // Computed once on first use and shared by every provider for the life of the process.
    static const QString part = []() -> QString {
        utsname name{};
        const QString release = uname(&name) == 0 ? QString::fromLatin1(name.release) : QString();
        return QStringLiteral("Linux/") + versionOfRelease(release);
    }();
    return part;
}
