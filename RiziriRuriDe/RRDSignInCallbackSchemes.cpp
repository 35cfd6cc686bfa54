/*
 * Derives the app's redirect scheme from the client id and compares it, in lower case, with the
 * URL schemes the app declares. allSchemes feeds both unsupportedSchemes, which
 * assertValidParameters uses to refuse a sign-in, and URLSchemeIsCallbackScheme.
 */
#include "RiziriRuriDe/RRDSignInCallbackSchemes.h"

#include "RiziriRuriDe/RRDBundleInfo.h"

#include <algorithm>

QString RRDSignInCallbackSchemes::clientIdentifierScheme() const
{
    // Example: "Foo.Bar.baz" becomes "baz.Bar.Foo" and then "baz.bar.foo". An id without dots is
    // only lowered.
    QStringList parts = m_clientIdentifier.split(u'.');
    std::reverse(parts.begin(), parts.end());
    return parts.join(u'.').toLower();
}

QStringList RRDSignInCallbackSchemes::allSchemes() const
{
    const QString scheme = clientIdentifierScheme();
    // An empty client id gives an empty scheme, so nothing counts as missing and no URL matches.
    return scheme.isEmpty() ? QStringList() : QStringList{scheme};
}

QStringList RRDSignInCallbackSchemes::relevantURLSchemes()
{
    QStringList schemes;
    for (const QString &scheme : RRDBundleInfo::declaredURLSchemes())
        schemes.append(scheme.toLower());
    return schemes;
}

QStringList RRDSignInCallbackSchemes::unsupportedSchemes() const
{
    const QStringList relevant = relevantURLSchemes();
    QStringList missing;
    for (const QString &scheme : allSchemes()) {
        // Both sides are lower case, so the case used in the app's declaration does not matter.
        if (!relevant.contains(scheme))
            missing.append(scheme);
    }
    return missing;
}

bool RRDSignInCallbackSchemes::URLSchemeIsCallbackScheme(const QUrl &url) const
{
    return allSchemes().contains(url.scheme().toLower());
}
