#pragma once

#include "Tavi_Ruved/services/AuthSession.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <optional>

namespace tavi::engine {

// The signed-in session as the engine needs it. The account side implements it; one
// instance lives for the whole process, on the main thread.
//
// Errors are thrown as std::exception values whose what() is the text to show the user
// (UTF-8), so the engine can put it in the failed phase unchanged.
class AuthManagerInterface : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Nothing while nobody is signed in.
    virtual std::optional<AuthSession> session() const = 0;
    bool isSignedIn() const { return session().has_value(); }

    // The session's uid, else the user id kept from an earlier sign-in, else nothing.
    virtual std::optional<QString> currentUID() const = 0;

    // The session's identity token, refreshed first when it expires within 90 s. Throws
    // "Sign in to Tavi Voviz first." without a session or a stored refresh token, and
    // the refresh's own error when that fails.
    virtual QCoro::Task<QString> validIDToken() = 0;

    // Return at once; whatever they bring is published through sessionChanged().
    virtual void refreshIfNeeded() = 0;
    virtual void restoreSession() = 0;

    // The browser sign-in's callback URL (scheme "rurarivir", host "apple-auth").
    virtual QCoro::Task<> handleAppleCallback(QUrl url) = 0;

    // A log-out that could neither be recorded in the settings nor delete everything
    // the keyring holds; it is still being tried.
    virtual bool signOutUnfinished() const { return false; }

Q_SIGNALS:
    // After every sign-in, restored session and token refresh (even when only the token
    // changed), and after sign-out.
    void sessionChanged();
    void signOutUnfinishedChanged();
};

} // namespace tavi::engine
