#include "RiziriRuriDe/RRDBundleInfo.h"

#include "RiziriRuriDe/RRDSignInCallbackSchemes.h"
#include "platform/core/AppConfig.h"

#include <mutex>

namespace {
std::mutex g_mutex;
std::optional<QVariantMap> &override()
{
    static std::optional<QVariantMap> info;
    return info;
}
} // namespace

QVariantMap RRDBundleInfo::builtIn()
{
    QVariantMap info;
    QStringList schemes;
    const QString clientID = tavi::config::value(tavi::config::Setting::GoogleClientId);
    if (!clientID.isEmpty()) {
        info.insert(clientIDKey, clientID);
        schemes.append(RRDSignInCallbackSchemes(clientID).clientIdentifierScheme());
    }
    schemes.append(QStringLiteral("rurarivir"));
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
