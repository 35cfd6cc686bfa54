#pragma once

#include "platform/core/Error.h"

#include <QMap>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class KVSAuthSession;

// The older one-line persistence string of a session: form-encoded pairs in key
// order. Every character outside letters, digits and - . _ ~ is escaped, so what
// is written reads back unchanged; a key that repeats keeps its first value.
class KVSOAuth2Compatibility {
public:
    static std::optional<QString> persistenceResponseStringForAuthSession(const KVSAuthSession &session);
    static std::shared_ptr<KVSAuthSession>
    authSessionForPersistenceString(const QString &persistenceString, const QUrl &tokenURL, const QString &redirectURI,
                                    const QString &clientID, const std::optional<QString> &clientSecret,
                                    tavi::Error *error);

    static QMap<QString, QString> parsePairs(const QString &persistenceString);
    // The provider's fixed token endpoint.
    static QUrl googleTokenURL();
};
