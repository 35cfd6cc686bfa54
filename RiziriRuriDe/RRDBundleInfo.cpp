#include "RiziriRuriDe/RRDBundleInfo.h"

#include "platform/core/AppConfig.h"

#include <QFile>
#include <QHash>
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

namespace {

const QString kSchemeHandlerPrefix = QStringLiteral("x-scheme-handler/");

// The first value of each key in one group of a desktop entry or a mime-apps list;
// nothing when the file cannot be read.
QHash<QString, QString> groupEntries(const QString &path, const QString &group)
{
    QHash<QString, QString> entries;
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return entries;
    const QString header = u'[' + group + u']';
    bool inGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine(64 * 1024)).trimmed();
        if (line.startsWith(u'[')) {
            inGroup = line == header;
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (!inGroup || line.startsWith(u'#') || equals <= 0)
            continue;
        const QString key = line.left(equals).trimmed();
        if (!entries.contains(key))
            entries.insert(key, line.mid(equals + 1).trimmed());
    }
    return entries;
}

QStringList listValue(const QString &value)
{
    QStringList items;
    for (const QString &item : value.split(u';', Qt::SkipEmptyParts)) {
        if (const QString trimmed = item.trimmed(); !trimmed.isEmpty())
            items.append(trimmed);
    }
    return items;
}

// The mime-apps lists in the order the desktop asks them: the configuration folders,
// then the applications folders, each with the lists of the current desktops first.
QStringList mimeAppsLists()
{
    QStringList desktops;
    for (const QString &name : qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(u':', Qt::SkipEmptyParts))
        desktops.append(name.toLower());
    QStringList lists;
    for (const auto location : {QStandardPaths::GenericConfigLocation, QStandardPaths::ApplicationsLocation}) {
        for (const QString &folder : QStandardPaths::standardLocations(location)) {
            for (const QString &desktop : desktops)
                lists.append(folder + u'/' + desktop + QStringLiteral("-mimeapps.list"));
            lists.append(folder + QStringLiteral("/mimeapps.list"));
        }
    }
    return lists;
}

} // namespace

QStringList RRDBundleInfo::desktopEntrySchemes(const QString &appID)
{
    // The entry the desktop itself would use: the first `<app id>.desktop` along
    // XDG_DATA_HOME and XDG_DATA_DIRS.
    const QString path =
        QStandardPaths::locate(QStandardPaths::ApplicationsLocation, appID + QStringLiteral(".desktop"));
    const QString types = groupEntries(path, QStringLiteral("Desktop Entry")).value(QStringLiteral("MimeType"));
    QStringList schemes;
    for (const QString &type : listValue(types)) {
        if (type.startsWith(kSchemeHandlerPrefix, Qt::CaseInsensitive) && type.size() > kSchemeHandlerPrefix.size())
            schemes.append(type.mid(kSchemeHandlerPrefix.size()));
    }
    return schemes;
}

QString RRDBundleInfo::schemeHandler(const QString &scheme)
{
    const QString type = kSchemeHandlerPrefix + scheme;
    for (const QString &group : {QStringLiteral("Default Applications"), QStringLiteral("Added Associations")}) {
        for (const QString &list : mimeAppsLists()) {
            for (const QString &entry : listValue(groupEntries(list, group).value(type))) {
                // A named entry that is not installed is passed over, as the desktop does.
                if (!QStandardPaths::locate(QStandardPaths::ApplicationsLocation, entry).isEmpty())
                    return entry;
            }
        }
    }
    return {};
}

QVariantMap RRDBundleInfo::builtIn()
{
    QVariantMap info;
    const QString clientID = tavi::config::value(tavi::config::Setting::GoogleClientId);
    if (!clientID.isEmpty())
        info.insert(clientIDKey, clientID);
    // What the desktop entry claims and the desktop would hand to it, not what the client
    // id implies: for a scheme the entry lacks, or one the desktop opens with another
    // program, the browser's answer would never reach the app.
    const QString appID = tavi::config::appId();
    const QString entry = appID + QStringLiteral(".desktop");
    QStringList schemes;
    for (const QString &scheme : desktopEntrySchemes(appID)) {
        const QString handler = schemeHandler(scheme);
        if (handler.isEmpty() || handler == entry)
            schemes.append(scheme);
    }
    info.insert(urlTypesKey, QVariantList{QVariantMap{{urlSchemesKey, schemes}}});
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
