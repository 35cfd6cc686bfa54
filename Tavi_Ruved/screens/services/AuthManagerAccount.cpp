/*
 * Answers AccountActions by forwarding each call to an AuthManager held by reference, moving the
 * strings across. Google sign-in is refused with a translated message.
 */
#include "Tavi_Ruved/screens/services/AuthManagerAccount.h"

#include "Tavi_Ruved/account/AuthManager.h"

#include <QCoreApplication>

#include <stdexcept>

namespace tavi::screens {

AuthManagerAccount::AuthManagerAccount(AuthManager &auth)
    : m_auth(auth)
{
}

QString AuthManagerAccount::googleUnavailableMessage()
{
    return QCoreApplication::translate("AuthManagerAccount", "Google sign-in is not available yet.");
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
    // The throw happens inside the coroutine, so QCoro stores it and the caller receives it on
    // co_await. The unreachable co_return is what makes this function a coroutine.
    throw std::runtime_error(googleUnavailableMessage().toStdString());
    co_return;
}

QCoro::Task<> AuthManagerAccount::startAppleSignIn()
{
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

} // namespace tavi::screens
