/*
 * Joins scope lists into the space-separated form and splits them back. Every character is checked
 * against a fixed set of allowed code ranges before joining.
 */
#include "Odavu/ODRScopeUtilities.h"

#include "Odavu/ODRErrorUtilities.h"

// Allows three ranges of code points. The space, at 0x20, falls outside them, so no checked scope
// can contain the separator, and joining then splitting returns the same list.
bool ODRScopeUtilities::isDisallowedScopeCharacter(QChar c)
{
    const char16_t u = c.unicode();
    const bool allowed = u == 0x21 || (u >= 0x23 && u <= 0x5B) || (u >= 0x5D && u <= 0x7E);
    return !allowed;
}

QString ODRScopeUtilities::scopesWithArray(const QStringList &scopes)
{
    for (const QString &scope : scopes) {
        if (scope.isEmpty())
            ODRErrorUtilities::raiseException(QStringLiteral("ODRScopeUtilities"),
                                              QStringLiteral("Found illegal empty scope string."));
        for (QChar c : scope)
            if (isDisallowedScopeCharacter(c))
                ODRErrorUtilities::raiseException(QStringLiteral("ODRScopeUtilities"),
                                                  QStringLiteral("Found illegal character in scope string."));
    }
    // An empty list joins to an empty string.
    return scopes.join(QLatin1Char(' '));
}

// Empty parts are kept. For example, "a  b" gives ["a", "", "b"], and "" gives [""].
QStringList ODRScopeUtilities::scopesArrayWithString(const QString &scopes)
{
    return scopes.split(QLatin1Char(' '));
}
