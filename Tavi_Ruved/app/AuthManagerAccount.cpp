/*
 * Implements the screens' account actions over the authentication manager. Most calls forward
 * directly, awaiting the manager's task so that its exceptions reach the screen. The Google
 * sign-in is the one place where an error is translated, into the screen's provider error.
 */
#include "Tavi_Ruved/app/AuthManagerAccount.h"

#include "Tavi_Ruved/account/AuthManager.h"
#include "Tavi_Ruved/account/GoogleSignInFailure.h"
#include "Tavi_Ruved/screens/services/ProviderSignInError.h"

#include <QCoreApplication>

#include <optional>
#include <stdexcept>

namespace tavi {

using screens::ProviderSignInError;

AuthManagerAccount::AuthManagerAccount(AuthManager &auth) : m_auth(auth)
{
}

QCoro::Task<> AuthManagerAccount::signInWithPassword(QString email, QString password)
{
    co_await m_auth.signInWithPassword(std::move(email), std::move(password));
}

QCoro::Task<> AuthManagerAccount::signUp(QString email, QString password)
{
    co_await m_auth.signUp(std::move(email), std::move(password));
}

QCoro::Task<> AuthManagerAccount::sendPasswordReset(QString email)
{
    co_await m_auth.sendPasswordReset(std::move(email));
}

QCoro::Task<> AuthManagerAccount::signInWithGoogle()
{
    // The Google step's own error keeps its domain and code, so the screen can stay
    // silent for exactly a cancel.
    std::optional<ProviderSignInError> failure;
    // Only a GoogleSignInFailure is converted, keeping its domain, its numeric code and its
    // description. It is thrown after the handler has ended, and any other exception passes
    // through unchanged.
    try {
        co_await m_auth.signInWithGoogle();
    } catch (const GoogleSignInFailure &error) {
        failure.emplace(error.error().domain, int(error.error().code), error.error().localizedDescription());
    }
    if (failure)
        throw *failure;
}

QCoro::Task<> AuthManagerAccount::startAppleSignIn()
{
    // Only starts the flow, so the task completes at once. The result comes later through the
    // browser callback, not through this task.
    m_auth.startAppleSignIn();
    co_return;
}

std::optional<QString> AuthManagerAccount::currentEmail() const
{
    return m_auth.currentEmail();
}

void AuthManagerAccount::signOut()
{
    m_auth.signOut();
}

} // namespace tavi
