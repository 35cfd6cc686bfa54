#pragma once

#include "Tavi_Ruved/screens/services/AccountActions.h"
#include "Tavi_Ruved/screens/services/fake/PendingCall.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>

namespace tavi::screens {

// The account in memory. Calls are logged with their arguments ("signIn:<email>:<password>")
// and also to `journal` when set. While held, calls wait until the test settles them; a
// call fails with the message it is settled with, or with the provider error set for it.
class FakeAccountActions : public QObject, public AccountActions {
    Q_OBJECT
public:
    using QObject::QObject;

    QCoro::Task<> signInWithPassword(QString email, QString password) override;
    QCoro::Task<> signUp(QString email, QString password) override;
    QCoro::Task<> sendPasswordReset(QString email) override;
    QCoro::Task<> signInWithGoogle() override;
    QCoro::Task<> startAppleSignIn() override;
    std::optional<QString> currentEmail() const override { return email; }
    void signOut() override;

    void hold(bool held) { m_held = held; }
    int pendingCount() const;
    void settleNext(std::optional<QString> failure = std::nullopt);
    // The next Google sign-in fails with a provider error of this domain and code.
    void failGoogleWith(QString domain, int code, QString message);

    std::optional<QString> email;
    QStringList calls;
    QStringList *journal = nullptr;
    // Runs after a sign-out is logged (a test signs its session out there).
    std::function<void()> onSignOut;

private:
    QCoro::Task<> call(QString entry);

    bool m_held = false;
    QList<QPointer<PendingCall>> m_pending;
    std::optional<std::tuple<QString, int, QString>> m_googleFailure;
};

} // namespace tavi::screens
