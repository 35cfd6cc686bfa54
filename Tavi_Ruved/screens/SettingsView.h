#pragma once

#include "Tavi_Ruved/screens/AccountStoreHooks.h"
#include "Tavi_Ruved/screens/SectionContext.h"
#include "Tavi_Ruved/screens/controls/AppBackdrop.h"

#include <QPointer>

#include <chrono>

namespace tavi {
class PermissionCoordinator;
}

namespace tavi::screens {

class MessageBanner;
class UpdateOfferInterface;

// The main window's root: sign-in while nobody is signed in, permission set-up while a
// signed-in user lacks the microphone or paste, and the shell once both are there. It
// follows the account and the permissions as they change, and builds a screen only when
// the choice changes.
class SettingsView : public AppBackdrop {
    Q_OBJECT
public:
    enum class Screen { signIn, permissionSetup, shell };

    static constexpr QSize minimumWindowSize{980, 680};
    static constexpr QSize idealWindowSize{1060, 720};
    static constexpr std::chrono::milliseconds transitionDuration{220};

    using SignInBuilder = std::function<QWidget *(engine::AuthManagerInterface &, QWidget *parent)>;

    struct Builders {
        SignInBuilder signIn;    // a placeholder when empty
        SectionBuilder sections; // placeholder pages when empty
        AccountStoreHooks store;
    };

    SettingsView(AppController &controller, engine::AuthManagerInterface &auth, PermissionCoordinator &permissions,
                 UpdateOfferInterface *updates, Builders builders = {}, QWidget *parent = nullptr);
    ~SettingsView() override;

    Screen screen() const { return m_screen; }
    QWidget *screenWidget() const { return m_widget; }
    // Over the sign-in while a log-out is unfinished; the shell's settings page says it there.
    MessageBanner *signOutNotice() const { return m_signOutNotice; }

    QSize sizeHint() const override { return idealWindowSize; }

    // Tests and the screenshot tour switch the fade between screens off.
    static void setTransitionsEnabled(bool enabled);

protected:
    void showEvent(QShowEvent *event) override;

private:
    Screen choose() const;
    void sync();
    void onSessionChanged();
    void discardScreen();
    void syncSignOutNotice();

    AppController &m_controller;
    engine::AuthManagerInterface &m_auth;
    PermissionCoordinator &m_permissions;
    UpdateOfferInterface *m_updates;
    Builders m_builders;
    Screen m_screen = Screen::signIn;
    QPointer<QWidget> m_widget;
    QWidget *m_signOutNoticeStrip = nullptr;
    MessageBanner *m_signOutNotice = nullptr;
    bool m_signedIn = false;
};

} // namespace tavi::screens
