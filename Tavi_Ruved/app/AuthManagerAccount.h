#pragma once

#include "Tavi_Ruved/screens/services/AccountActions.h"

namespace tavi {

class AuthManager;

// The account actions of the process's authentication manager, which must outlive it.
class AuthManagerAccount : public screens::AccountActions {
public:
    explicit AuthManagerAccount(AuthManager &auth);

    QCoro::Task<> signInWithPassword(QString email, QString password) override;
    QCoro::Task<> signUp(QString email, QString password) override;
    QCoro::Task<> sendPasswordReset(QString email) override;
    QCoro::Task<> signInWithGoogle() override;
    QCoro::Task<> startAppleSignIn() override;
    std::optional<QString> currentEmail() const override;
    void signOut() override;

private:
    AuthManager &m_auth;
};

} // namespace tavi
