#pragma once

#include <QString>

#include <QCoroTask>

#include <optional>

namespace tavi::screens {

// What the sign-in screen and the account card ask of the account. Failures are thrown
// as std::exception values whose what() is the text to show (UTF-8); a provider sign-in
// the user called off throws ProviderSignInError.
class AccountActions {
public:
    AccountActions() = default;
    Q_DISABLE_COPY_MOVE(AccountActions)
    virtual ~AccountActions() = default;

    virtual QCoro::Task<> signInWithPassword(QString email, QString password) = 0;
    virtual QCoro::Task<> signUp(QString email, QString password) = 0;
    virtual QCoro::Task<> sendPasswordReset(QString email) = 0;
    virtual QCoro::Task<> signInWithGoogle() = 0;
    // Returns once the browser page is open; the sign-in completes through its callback.
    virtual QCoro::Task<> startAppleSignIn() = 0;

    virtual std::optional<QString> currentEmail() const = 0;
    virtual void signOut() = 0;
};

} // namespace tavi::screens
