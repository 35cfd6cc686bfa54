#pragma once

#include "testing/HttpReply.h"
#include "testing/HttpRequest.h"
#include "testing/LoopbackHttpServer.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>

namespace tavi::testing {

class LoopbackIdentityPlatform;

// The product's cloud functions on 127.0.0.1, with "exchangeDesktopAuthCode": it takes
// {"data": {"code", "verifier"}} and, for a code issued by approve() whose challenge
// is the SHA-256 (lower-case hex) of the verifier, answers once with
// {"result": {"customToken", "email"}}; anything else gets a 400 with
// {"error": {"message", "status"}}.
class LoopbackCloudFunctions : public QObject {
    Q_OBJECT

public:
    static inline const QString kRejectedCodeMessage = QStringLiteral("The sign-in code is invalid or expired.");

    explicit LoopbackCloudFunctions(LoopbackIdentityPlatform &platform, QObject *parent = nullptr);

    QUrl url() const; // http://127.0.0.1:<port>/
    LoopbackHttpServer &server() { return m_server; }

    // Plays the sign-in web page: the browser arrived at `pageUrl` (with "state" and
    // "challenge") and the user signed in as `email`. Returns the callback the page
    // sends the browser to: rurarivir://apple-auth?code=...&state=<the state as received>.
    QUrl approve(const QUrl &pageUrl, const QString &uid, const QString &email);

    // The next exchange gets this reply instead.
    void scriptExchange(HttpReply reply);

    QList<HttpRequest> exchangeRequests() const;

private:
    struct Grant {
        QString challenge;
        QString uid;
        QString email;
    };

    HttpReply answer(const HttpRequest &request);

    LoopbackIdentityPlatform &m_platform;
    LoopbackHttpServer m_server;
    QHash<QString, Grant> m_grants; // code -> grant, removed when used
    QList<HttpReply> m_scripted;
    int m_serial = 0;
};

} // namespace tavi::testing
