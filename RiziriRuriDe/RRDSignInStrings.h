#pragma once

#include <QString>

// The sign-in button's texts, looked up with the English text as the default.
class RRDSignInStrings {
public:
    static QString localizedStringForKey(const QString &key, const QString &text);
    static QString signInString();
    static QString signInWithGoogleString();
};
