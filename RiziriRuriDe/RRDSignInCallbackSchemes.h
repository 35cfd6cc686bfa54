#pragma once

#include <QStringList>
#include <QUrl>

// The redirect scheme derived from a client id, and whether the app declares it.
class RRDSignInCallbackSchemes {
public:
    explicit RRDSignInCallbackSchemes(QString clientIdentifier) : m_clientIdentifier(std::move(clientIdentifier)) {}

    // The dot-separated parts in reverse order, lower case.
    QString clientIdentifierScheme() const;
    QStringList allSchemes() const;
    // Every scheme the app declares, lower case.
    static QStringList relevantURLSchemes();
    QStringList unsupportedSchemes() const;
    bool URLSchemeIsCallbackScheme(const QUrl &url) const;

private:
    QString m_clientIdentifier;
};
