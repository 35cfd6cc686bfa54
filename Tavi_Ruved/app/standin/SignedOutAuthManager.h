#pragma once

#include "Tavi_Ruved/dictation/services/AuthManager.h"

namespace tavi {

// The account side until accounts are built: nobody is ever signed in, so the main
// window opens at launch and a dictation asks the user to sign in.
class SignedOutAuthManager : public engine::AuthManager {
    Q_OBJECT
public:
    using engine::AuthManager::AuthManager;

    std::optional<AuthSession> session() const override { return std::nullopt; }
    std::optional<QString> currentUID() const override { return std::nullopt; }
    QCoro::Task<QString> validIDToken() override;
    void refreshIfNeeded() override {}
    void restoreSession() override {}
    QCoro::Task<> handleAppleCallback(QUrl url) override;
};

} // namespace tavi
