#pragma once

#include <QString>
#include <QStringList>

inline const QString ODRScopeOpenID = QStringLiteral("openid");
inline const QString ODRScopeProfile = QStringLiteral("profile");
inline const QString ODRScopeEmail = QStringLiteral("email");
inline const QString ODRScopeAddress = QStringLiteral("address");
inline const QString ODRScopePhone = QStringLiteral("phone");

class ODRScopeUtilities {
public:
    // Throws ODRException on an empty scope or a character outside the scope syntax:
    // scopes come from configuration, so either is the caller's mistake.
    static QString scopesWithArray(const QStringList &scopes);
    static QStringList scopesArrayWithString(const QString &scopes);
    static bool isDisallowedScopeCharacter(QChar c);
};
