#pragma once

#include "Tavi_Ruved/screens/AccountStoreHooks.h"
#include "Tavi_Ruved/screens/SectionContext.h"
#include "Tavi_Ruved/screens/SectionScreen.h"

#include <QPointer>
#include <QWidget>

namespace tavi::screens {

class AppBackdrop;
class ShellSidebar;
class ShellState;
class UpdateOfferInterface;

// The signed-in window: the sidebar, and beside it the chosen section's screen on the
// backdrop. The screen is built anew whenever its section is chosen; the one it replaces
// hears aboutToLeave() first. Hiding the window (not minimising it) and quitting leave
// the screen too; showing the window again builds it anew. Each time it appears, and when
// a user signs in, it has the store prepared for the user; on sign-out, cleared.
class MainAppShell : public QWidget {
    Q_OBJECT
public:
    MainAppShell(AppController &controller, engine::AuthManagerInterface &auth, UpdateOfferInterface *updates,
                 SectionBuilder sections = placeholderSections(), AccountStoreHooks store = {},
                 QWidget *parent = nullptr);
    ~MainAppShell() override;

    ShellState &state() const { return *m_state; }
    ShellSidebar *sidebar() const { return m_sidebar; }
    SectionScreen *currentScreen() const { return m_screen; }
    QWidget *detailArea() const;

    // Tells the shown screen it is leaving and discards it.
    void leaveCurrentScreen();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void showSelection();
    void onSessionChanged();

    AppController &m_controller;
    engine::AuthManagerInterface &m_auth;
    SectionBuilder m_sections;
    AccountStoreHooks m_store;
    bool m_signedIn;
    ShellState *m_state;
    ShellSidebar *m_sidebar;
    AppBackdrop *m_detail;
    QPointer<SectionScreen> m_screen;
    std::optional<AppSection> m_screenSection;
};

} // namespace tavi::screens
