#include "RiziriRuriDe/RRDBundleInfo.h"

#include "platform/core/AppConfig.h"

#include <QFile>
#include <QStandardPaths>

#include <mutex>

namespace {
std::mutex g_mutex;
std::optional<QVariantMap> & override()
{
    static std::optional<QVariantMap> info;
    return info;
}
} // namespace

QStringList RRDBundleInfo::desktopEntrySchemes(const QString &appID)
{
    // The entry the desktop itself would use: the first `<app id>.desktop` along
    // XDG_DATA_HOME and XDG_DATA_DIRS.
    const QString path =
        QStandardPaths::locate(QStandardPaths::ApplicationsLocation, appID + QStringLiteral(".desktop"));
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList schemes;
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine(64 * 1024)).trimmed();
        if (line.startsWith(u'[')) {
            inMainGroup = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup || !line.startsWith(QStringLiteral("MimeType")))
            continue;
        const qsizetype equals = line.indexOf(u'=');
        if (equals < 0 || line.left(equals).trimmed() != QStringLiteral("MimeType"))
            continue;
        static const QString prefix = QStringLiteral("x-scheme-handler/");
        for (const QString &type : line.mid(equals + 1).split(u';', Qt::SkipEmptyParts)) {
            const QString trimmed = type.trimmed();
            if (trimmed.startsWith(prefix, Qt::CaseInsensitive) && trimmed.size() > prefix.size())
                schemes.append(trimmed.mid(prefix.size()));
        }
    }
    return schemes;
}

QVariantMap RRDBundleInfo::builtIn()
{
    QVariantMap info;
    const QString clientID = tavi::config::value(tavi::config::Setting::GoogleClientId);
    if (!clientID.isEmpty())
        info.insert(clientIDKey, clientID);
    // What the desktop entry claims, not what the client id implies: a scheme the entry
    // lacks means the browser's answer would never reach the app.
    info.insert(urlTypesKey, QVariantList{QVariantMap{{urlSchemesKey, desktopEntrySchemes(tavi::config::appId())}}});
    return info;
}

QVariantMap RRDBundleInfo::current()
{
    std::lock_guard lock(g_mutex);
    if (override())
        return *override();
    return builtIn();
}

void RRDBundleInfo::setCurrent(const QVariantMap &info)
{
    std::lock_guard lock(g_mutex);
    override() = info;
}

void RRDBundleInfo::resetToBuiltIn()
{
    std::lock_guard lock(g_mutex);
    override().reset();
}

std::optional<QString> RRDBundleInfo::stringValue(const QString &key)
{
    const QVariant value = current().value(key);
    if (value.metaType().id() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

QStringList RRDBundleInfo::declaredURLSchemes()
{
    QStringList schemes;
    for (const QVariant &type : current().value(urlTypesKey).toList()) {
        for (const QVariant &scheme : type.toMap().value(urlSchemesKey).toList()) {
            if (scheme.metaType().id() == QMetaType::QString)
                schemes.append(scheme.toString());
        }
    }
    return schemes;
}
