/*
 * Supplies the map of bundle facts. It is either a map set through setCurrent or, when none is
 * set, a map built fresh on each call from the client id setting and the desktop entry's scheme
 * handlers. One mutex for the whole process guards the override, and stringValue and
 * declaredURLSchemes both read through current().
 */
#include "RiziriRuriDe/RRDBundleInfo.h"

#include "RiziriRuriDe/RRDMimeApps.h"
#include "platform/core/AppConfig.h"

#include <mutex>

namespace {
std::mutex g_mutex;
// A function-local static, created on first use; it is read and written only while g_mutex is
// held.
std::optional<QVariantMap> & override()
{
    static std::optional<QVariantMap> info;
    return info;
}

const QString kSchemeHandlerPrefix = QStringLiteral("x-scheme-handler/");

// The schemes of the `x-scheme-handler/` types `<appID>.desktop` declares, as written.
QStringList desktopEntrySchemes(const RRDMimeApps &apps, const QString &appID)
{
    QStringList schemes;
    for (const QString &type : apps.declaredTypes(appID + QStringLiteral(".desktop"))) {
        // The length check drops a bare "x-scheme-handler/" with nothing after it. The prefix is
        // matched ignoring case, but the scheme keeps the case it was written in.
        if (type.startsWith(kSchemeHandlerPrefix, Qt::CaseInsensitive) && type.size() > kSchemeHandlerPrefix.size())
            schemes.append(type.mid(kSchemeHandlerPrefix.size()));
    }
    return schemes;
}

} // namespace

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
    const RRDMimeApps apps = RRDMimeApps::read();
    QStringList schemes;
    for (const QString &scheme : desktopEntrySchemes(apps, appID)) {
        const QString type = kSchemeHandlerPrefix + scheme;
        const QString handler = apps.handler(type);
        if (handler == entry || (handler.isEmpty() && apps.isAssociated(entry, type)))
            schemes.append(scheme);
    }
    // Stored in the nested shape that declaredURLSchemes walks: a list of maps, each with a list
    // of schemes. The key is set even when no scheme qualifies.
    info.insert(urlTypesKey, QVariantList{QVariantMap{{urlSchemesKey, schemes}}});
    return info;
}

QVariantMap RRDBundleInfo::current()
{
    std::lock_guard lock(g_mutex);
    // While an override is set it is returned as it is. Otherwise builtIn() runs under the lock
    // and reads the mime-apps lists again on every call.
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
    // Only a value that really is a QString counts; a number or a list stored under the key gives
    // nothing rather than being converted.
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
