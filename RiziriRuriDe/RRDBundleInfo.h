#pragma once

#include <QStringList>
#include <QVariantMap>

// The application's compiled-in bundle facts: the sign-in client ids and the URL
// schemes the desktop entry registers. Tests replace them.
class RRDBundleInfo {
public:
    static inline const QString clientIDKey = QStringLiteral("RRDClientID");
    static inline const QString serverClientIDKey = QStringLiteral("RRDServerClientID");
    static inline const QString hostedDomainKey = QStringLiteral("RRDHostedDomain");
    static inline const QString openIDRealmKey = QStringLiteral("RRDOpenIDRealm");
    static inline const QString urlTypesKey = QStringLiteral("CFBundleURLTypes");
    static inline const QString urlSchemesKey = QStringLiteral("CFBundleURLSchemes");

    // The app's own facts: the client id setting and the URL schemes its desktop entry
    // declares and the desktop opens with it (the mime-apps lists name no other entry
    // their handler, nor take the type from this one).
    static QVariantMap builtIn();
    static QVariantMap current();
    static void setCurrent(const QVariantMap &info);
    static void resetToBuiltIn();

    // A string value, nothing for any other kind.
    static std::optional<QString> stringValue(const QString &key);
    // Every declared scheme, in declaration order, as written.
    static QStringList declaredURLSchemes();
};
