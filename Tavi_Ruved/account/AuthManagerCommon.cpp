/*
 * Shared helpers for the sign-in code: reading JSON answers, building the identity service's keyed
 * URLs, refusing unusable settings as a connection failure, and deleting keychain items without
 * failing the caller.
 */
#include "Tavi_Ruved/account/AuthManagerCommon.h"

#include "Tavi_Ruved/account/AuthError.h"
#include "platform/core/EventLog.h"
#include "platform/core/Keychain.h"

#include <QJsonDocument>

#include <stdexcept>

Q_LOGGING_CATEGORY(lcAuth, "tavi.account.auth")

using namespace Qt::StringLiterals;

namespace tavi::authcommon {

const QString kSignedOutMeanwhile = u"You logged out before the sign-in finished."_s;

// A missing key and a value of any other type, such as a number or null, both read as absent.
std::optional<QString> stringMember(const QJsonObject &object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// Malformed JSON throws the parser's own message; valid JSON that is not an object, such as an
// array, throws invalidResponse.
QJsonObject parseObjectOrThrow(const QByteArray &body)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw std::runtime_error(parseError.errorString().toStdString());
    if (!document.isObject())
        throw AuthError::invalidResponse();
    return document.object();
}

// The base URL with `path` added to its own path and the API key as the only query.
QUrl keyedEndpoint(QUrl base, const QString &path, const QString &apiKey)
{
    QString basePath = base.path();
    // Trailing slashes go first so a base path "/v1/" with path "/accounts:signUp" gives
    // "/v1/accounts:signUp", not a double slash; setQuery replaces any query the base had.
    while (basePath.endsWith(u'/'))
        basePath.chop(1);
    base.setPath(basePath + path);
    base.setQuery(u"key="_s + QString::fromLatin1(QUrl::toPercentEncoding(apiKey)));
    return base;
}

// An unusable setting is the user's "no connection"; what is wrong goes to the log.
void requireUsable(const config::UrlSetting &setting, QStringView event, const QString &unreachable)
{
    if (setting.ok())
        return;
    qCWarning(lcAuth).noquote() << log::formatEvent(event, {{u"error"_s, setting.error}});
    throw AuthError::server(unreachable);
}

// The key is taken by value so the coroutine still owns it after co_await; an unanswered delete is
// only logged, never thrown.
QCoro::Task<> dropFromKeychain(QString key)
{
    const bool answered = co_await keychainDelete(key);
    if (!answered)
        qCWarning(lcAuth).noquote() << log::formatEvent(u"auth_item_not_deleted", {{u"key"_s, key}});
}

} // namespace tavi::authcommon
