#pragma once

#include "Tavi_Ruved/services/AuthManagerInterface.h"

#include <QList>

namespace tavi {

// A session the test signs in and out by hand. Token requests answer at once from the
// session, or fail with a chosen text.
class FakeAuthManager : public engine::AuthManagerInterface {
    Q_OBJECT
public:
    using engine::AuthManagerInterface::AuthManagerInterface;

    std::optional<AuthSession> session() const override { return m_session; }
    std::optional<QString> currentUID() const override;
    QCoro::Task<QString> validIDToken() override;
    void refreshIfNeeded() override { ++m_refreshIfNeededCount; }
    void restoreSession() override { ++m_restoreSessionCount; }
    QCoro::Task<> handleAppleCallback(QUrl url) override;

    // Publishes the session, as a sign-in, a restore or a refresh does.
    void publish(const AuthSession &session);
    void signOut();
    bool signOutUnfinished() const override { return m_signOutUnfinished; }
    void setSignOutUnfinished(bool unfinished);
    // The user id the keychain would still hold after a sign-out.
    void setStoredUID(std::optional<QString> uid) { m_storedUID = std::move(uid); }
    // Every validIDToken() fails with this text from now on; nothing restores success.
    void failTokenRequestsWith(std::optional<QString> message) { m_tokenFailure = std::move(message); }
    // While held, token requests wait, as a refresh does on a network that drops what it
    // is sent; released, they answer as they would have.
    void holdTokenRequests(bool hold);

    int tokenRequestCount() const { return m_tokenRequestCount; }
    // Requests that have answered or failed.
    int tokenAnswerCount() const { return m_tokenAnswerCount; }
    int refreshIfNeededCount() const { return m_refreshIfNeededCount; }
    int restoreSessionCount() const { return m_restoreSessionCount; }
    QList<QUrl> appleCallbacks() const { return m_appleCallbacks; }

Q_SIGNALS:
    void tokenRequestsReleased();

private:
    std::optional<AuthSession> m_session;
    std::optional<QString> m_storedUID;
    std::optional<QString> m_tokenFailure;
    int m_tokenRequestCount = 0;
    int m_tokenAnswerCount = 0;
    bool m_holdTokens = false;
    bool m_signOutUnfinished = false;
    int m_refreshIfNeededCount = 0;
    int m_restoreSessionCount = 0;
    QList<QUrl> m_appleCallbacks;
};

} // namespace tavi
