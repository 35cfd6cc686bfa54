#pragma once

#include <QStringList>

// The scopes every sign-in asks for.
class RRDScopes {
public:
    // Appends "email" and "profile" unless present, in either form; order kept.
    static QStringList scopesWithBasicProfile(const QStringList &scopes);
};
