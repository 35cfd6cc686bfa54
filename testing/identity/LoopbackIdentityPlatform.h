#pragma once

#include "testing/HttpReply.h"
#include "testing/HttpRequest.h"
#include "testing/LoopbackHttpServer.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

namespace tavi::testing {

// The hosted identity platform on 127.0.0.1: the account service ("/v1/accounts:<method>")
// and the secure-token service ("/v1/token") on two servers of their own, sharing one
// user table. Both want the API key in the query. Failures answer as the service does:
// a status 400 with {"error": {"code": 400, "message": "CODE[ : sentence]", ...}}.
//
// Refresh tokens are minted with "+", "/" and "=" in them, so a client that does not
// escape the token in its form body is refused. ID tokens are unsigned JWTs whose
// claims carry "user_id", "sub" and "email".
class LoopbackIdentityPlatform : public QObject {
    Q_OBJECT

public:
    // 39 characters, like the real service's keys.
    static inline const QString kApiKey = QStringLiteral("AIzaLoopback-0123456789abcdefghijklmnop");

    explicit LoopbackIdentityPlatform(QObject *parent = nullptr);

    QUrl identityUrl() const; // http://127.0.0.1:<port>, no path
    QUrl secureTokenUrl() const;
    LoopbackHttpServer &identity() { return m_identity; }
    LoopbackHttpServer &secureToken() { return m_secureToken; }

    // Returns the new user's id.
    QString addUser(const QString &email, const QString &password);
    void disableUser(const QString &email);
    // A token the custom-token sign-in accepts once, signing in (or creating) that user.
    QString mintCustomToken(const QString &uid, const QString &email);

    // A refresh token the token service answers with "TOKEN_EXPIRED" from now on.
    void expireRefreshToken(const QString &refreshToken);
    // Each refresh answers with a new refresh token (the old one stays valid).
    void setRotateRefreshTokens(bool rotate) { m_rotate = rotate; }
    // "expiresIn" / "expires_in" in every answer; "3600" unless set.
    void setTokenLifetime(QString expiresIn) { m_expiresIn = std::move(expiresIn); }

    // The next request to that path gets this reply instead of the service's own; then
    // the service answers normally again. Queued replies are used in order.
    void scriptIdentity(const QString &method, HttpReply reply);
    void scriptSecureToken(HttpReply reply);

    QList<HttpRequest> identityRequests(const QString &method) const;
    // The form of every accepted provider sign-in, in order.
    QList<QHash<QString, QString>> googleSignIns;
    QList<HttpRequest> refreshRequests() const;
    // Every refresh token the token service has handed out.
    QStringList issuedRefreshTokens() const { return m_issuedRefreshTokens; }

    static QJsonObject claimsOf(const QString &idToken);
    static HttpReply failure(const QString &message);

private:
    struct User {
        QString uid;
        QString email;
        QString password;
        bool disabled = false;
    };

    HttpReply answerIdentity(const HttpRequest &request);
    HttpReply answerToken(const HttpRequest &request);
    HttpReply signUp(const QJsonObject &body);
    HttpReply signInWithPassword(const QJsonObject &body);
    HttpReply sendOobCode(const QJsonObject &body);
    HttpReply signInWithCustomToken(const QJsonObject &body);
    HttpReply signInWithIdp(const QJsonObject &body);
    QJsonObject signedIn(const User &user);
    QString issueIdToken(const User &user);
    QString issueRefreshToken(const QString &uid);
    User *userByEmail(const QString &email);
    User *userByUid(const QString &uid);

    LoopbackHttpServer m_identity;
    LoopbackHttpServer m_secureToken;
    QList<User> m_users;
    QHash<QString, QString> m_refreshTokens; // token -> uid
    QSet<QString> m_expiredRefreshTokens;
    QHash<QString, QString> m_idTokens;                         // token -> uid
    QHash<QString, std::pair<QString, QString>> m_customTokens; // token -> uid, email
    QHash<QString, QList<HttpReply>> m_scripted;                // path -> replies
    QStringList m_issuedRefreshTokens;
    QString m_expiresIn = QStringLiteral("3600");
    bool m_rotate = false;
    int m_serial = 0;
};

} // namespace tavi::testing
