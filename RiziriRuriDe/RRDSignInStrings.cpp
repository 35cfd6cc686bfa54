/*
 * Looks up each sign-in button text through Qt's translation under the RiziriRuriDe context and
 * falls back to the given English text when no translation exists.
 */
#include "RiziriRuriDe/RRDSignInStrings.h"

#include <QCoreApplication>

QString RRDSignInStrings::localizedStringForKey(const QString &key, const QString &text)
{
    // translate hands back the key itself when it finds no translation, so a result equal to the
    // key means none exists. For example, an untranslated "Sign in" returns the text argument.
    const QString translated = QCoreApplication::translate("RiziriRuriDe", qPrintable(key));
    return translated == key ? text : translated;
}

QString RRDSignInStrings::signInString()
{
    return localizedStringForKey(QStringLiteral("Sign in"), QStringLiteral("Sign in"));
}

QString RRDSignInStrings::signInWithGoogleString()
{
    return localizedStringForKey(QStringLiteral("Sign in with Google"), QStringLiteral("Sign in with Google"));
}
