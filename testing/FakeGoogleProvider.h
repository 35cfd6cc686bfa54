#pragma once

#include "testing/LoopbackHttpServer.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace tavi::testing {

// The identity provider's sign-in endpoints on loopback: authorization (answers
// with a redirect to the app's scheme), token (code exchange and refresh, with an
// ID token for the client), userinfo (bearer header only) and revoke.
class FakeGoogleProvider {
public:
    explicit FakeGoogleProvider(QString clientID);

    QUrl url() const { return m_server.url(); }
    LoopbackHttpServer &server() { return m_server; }

    // What the next authorization answers: a code, or this error (with this
    // description when it is not empty).
    QString authorizationError;
    QString authorizationErrorDescription;
    // Sent as "server_code" with the code exchange when not empty.
    QString serverCode;
    // Answered by userinfo in place of the profile when set.
    std::optional<QByteArray> userinfoBody;
    int revokeStatus = 200;
    // The access token the next token answer gives, in place of a made-up one.
    std::optional<QString> nextAccessToken;
    // The time the ID tokens are issued at, in seconds since the epoch.
    std::function<qint64()> now = [] { return QDateTime::currentSecsSinceEpoch(); };
    // Put every profile claim into the ID token, so no userinfo fetch is needed.
    bool fullProfileInIdToken = false;
    // Answer the token request without an ID token.
    bool omitIdToken = false;
    int tokenStatus = 200;
    qint64 expiresIn = 3600;
    QString email = QStringLiteral("ada@example.test");
    QString subject = QStringLiteral("g-123");
    int tokenRequests = 0;
    QList<QUrlQuery> revocations;
    QList<QByteArray> userinfoAuthorizations;

    // Answers of these endpoints wait, unsent, until releaseHeldAnswers(): a test can act
    // while a sign-in is at that step.
    bool holdTokenAnswers = false;
    bool holdUserinfoAnswers = false;
    qsizetype heldAnswers() const { return m_held.size(); }
    void releaseHeldAnswers();

    QString lastAccessToken() const { return m_lastAccessToken; }

private:
    HttpReply heldIf(bool hold, const HttpRequest &request, HttpReply reply);

    HttpReply authorize(const HttpRequest &request);
    HttpReply token(const HttpRequest &request);
    HttpReply userinfo(const HttpRequest &request);
    QString idToken(const QString &nonce) const;

    QString m_clientID;
    LoopbackHttpServer m_server;
    QString m_nonce;
    QString m_code;
    QString m_lastAccessToken;
    int m_issued = 0;
    QList<std::pair<int, HttpReply>> m_held;
};

} // namespace tavi::testing
