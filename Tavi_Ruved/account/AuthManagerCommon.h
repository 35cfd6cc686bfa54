#pragma once

// What the parts of AuthManager share: its log category, the words of a sign-in
// overtaken by a sign-out, and the readers and checks every request needs.

#include "platform/core/AppConfig.h"

#include <QByteArray>
#include <QJsonObject>
#include <QLatin1StringView>
#include <QLoggingCategory>
#include <QString>
#include <QStringView>
#include <QUrl>

#include <QCoroTask>

#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcAuth)

namespace tavi::authcommon {

extern const QString kSignedOutMeanwhile;

// A member that is a string; nothing when it is missing or of another type.
std::optional<QString> stringMember(const QJsonObject &object, QLatin1StringView key);

// A service's answer, which must be one JSON object.
QJsonObject parseObjectOrThrow(const QByteArray &body);

// The base URL with `path` added to its own path and the API key as the only query.
QUrl keyedEndpoint(QUrl base, const QString &path, const QString &apiKey);

// An unusable setting is the user's "no connection"; what is wrong goes to the log.
void requireUsable(const config::UrlSetting &setting, QStringView event, const QString &unreachable);

// Deletes one keychain item; one the keyring would not let go of is only logged.
QCoro::Task<> dropFromKeychain(QString key);

} // namespace tavi::authcommon
