/*
 * Adds the basic-profile scopes a sign-in needs, and counts a scope as present whether it is
 * written short or as its user-info endpoint URL, so neither form is asked for twice.
 */
#include "RiziriRuriDe/RRDScopes.h"

#include "RiziriRuriDe/RRDSignInPreferences.h"

QStringList RRDScopes::scopesWithBasicProfile(const QStringList &scopes)
{
    QStringList result = scopes;
    for (const QString &scope : {QStringLiteral("email"), QStringLiteral("profile")}) {
        const QString urlForm = RRDSignInPreferences::endpoint(RRDSignInPreferences::googleUserInfoServer(),
                                                               QStringLiteral("/auth/userinfo.") + scope)
                                    .toString();
        if (!result.contains(scope) && !result.contains(urlForm))
            result.append(scope);
    }
    return result;
}
