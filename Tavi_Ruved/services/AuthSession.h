#pragma once

#include <QDateTime>
#include <QString>

namespace tavi {

// The signed-in user's session. The account side owns it; the engine reads idToken.
struct AuthSession {
    QString uid;
    QString email;
    QString idToken;
    QString refreshToken;
    QDateTime expiresAt;

    bool operator==(const AuthSession &) const = default;
};

} // namespace tavi
