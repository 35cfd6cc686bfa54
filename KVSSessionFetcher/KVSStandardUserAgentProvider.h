#pragma once

#include "KVSSessionFetcher/KVSUserAgentProvider.h"

#include <QString>
#include <QVariantMap>

#include <mutex>
#include <optional>

// "<application>/<version> Linux/<kernel x.y.z>", built from an application's
// information dictionary (the keys "CFBundleIdentifier", "KVSUserAgentID",
// "KVSUserAgentVersion", "CFBundleShortVersionString", "CFBundleVersion").
class KVSStandardUserAgentProvider : public KVSUserAgentProvider {
public:
    // nullopt: this application's own information.
    explicit KVSStandardUserAgentProvider(std::optional<QVariantMap> bundle = std::nullopt);

    std::optional<QString> cachedUserAgent() const override;
    QString userAgent() override;

    static QVariantMap mainBundle();
    // Spaces and commas become "_"; whitespace and the separators ()<>@;:\"/[]?={} go.
    static QString cleanedString(const QString &string);
    static QString applicationIdentifier(const QVariantMap &bundle);
    // "Linux/6.1.0" from the running kernel; 0.0.0 when its release cannot be read.
    static QString operatingSystemPart();
    // The leading "x.y.z" numbers of a kernel release such as "6.18.44-fc-v1607".
    static QString versionOfRelease(const QString &release);

private:
    const std::optional<QVariantMap> m_bundle;
    mutable std::mutex m_mutex;
    std::optional<QString> m_cachedUserAgent;
};
