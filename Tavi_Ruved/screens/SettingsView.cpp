/*
 * Picks the window's root screen (sign-in, permission set-up or the shell) from the session and
 * the two permission grants, and rebuilds it through sync whenever one of them changes. A swap
 * fades a snapshot of the old look over the new screen unless transitions are off or the view is
 * hidden. A strip above the screen shows the unfinished sign-out banner while the sign-in screen
 * is up.
 */
#include "Tavi_Ruved/screens/SettingsView.h"

#include "Tavi_Ruved/dictation/permissions/PermissionCoordinator.h"
#include "Tavi_Ruved/services/AuthManagerInterface.h"
#include "Tavi_Ruved/screens/FadeOutSnapshot.h"
#include "Tavi_Ruved/screens/MainAppShell.h"
#include "Tavi_Ruved/screens/PermissionSetupView.h"
#include "Tavi_Ruved/screens/SignInPlaceholderView.h"
#include "Tavi_Ruved/screens/SignOutNotice.h"
#include "Tavi_Ruved/screens/controls/MessageBanner.h"

#include <QShowEvent>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tavi::screens {

namespace {
// Shared by every SettingsView in the process; when false, screens swap without the fade.
bool transitionsEnabled = true;
}

void SettingsView::setTransitionsEnabled(bool enabled)
{
    transitionsEnabled = enabled;
}

SettingsView::SettingsView(AppController &controller, engine::AuthManagerInterface &auth,
                           PermissionCoordinator &permissions, UpdateOfferInterface *updates, Builders builders,
                           QWidget *parent)
    : AppBackdrop(parent),
      m_controller(controller),
      m_auth(auth),
      m_permissions(permissions),
      m_updates(updates),
      m_builders(std::move(builders)),
      m_signedIn(auth.isSignedIn())
{
    setMinimumSize(minimumWindowSize);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Right after a log-out the user sees the sign-in, not the settings page.
    m_signOutNoticeStrip = new QWidget(this);
    auto *strip = new QVBoxLayout(m_signOutNoticeStrip);
    strip->setContentsMargins(16, 12, 16, 0);
    m_signOutNotice = new MessageBanner({signOutUnfinishedText(), true});
    m_signOutNotice->setObjectName(u"signOutNotice"_s);
    strip->addWidget(m_signOutNotice);
    layout->addWidget(m_signOutNoticeStrip);
    connect(&m_auth, &engine::AuthManagerInterface::signOutUnfinishedChanged, this, &SettingsView::syncSignOutNotice);
    connect(&m_auth, &engine::AuthManagerInterface::sessionChanged, this, &SettingsView::onSessionChanged);
    connect(&m_permissions, &PermissionCoordinator::microphoneGrantedChanged, this, &SettingsView::sync);
    connect(&m_permissions, &PermissionCoordinator::accessibilityGrantedChanged, this, &SettingsView::sync);
    // m_screen gets a value but m_widget stays null, so sync below skips its early return and
    // builds the first screen.
    m_screen = choose();
    m_widget = nullptr;
    sync();
}

SettingsView::~SettingsView()
{
    // The shell's screen hears that it is leaving before the window goes.
    discardScreen();
}

SettingsView::Screen SettingsView::choose() const
{
    // Signed out wins over any grants. Once signed in, the shell needs both grants, and a missing
    // one leads to set-up.
    if (!m_auth.isSignedIn())
        return Screen::signIn;
    if (m_permissions.microphoneGranted() && m_permissions.accessibilityGranted())
        return Screen::shell;
    return Screen::permissionSetup;
}

void SettingsView::discardScreen()
{
    if (!m_widget)
        return;
    QWidget *old = m_widget;
    m_widget = nullptr;
    // The shell's section screen hears aboutToLeave now, before the shell is hidden and deleted
    // later.
    if (auto *shell = qobject_cast<MainAppShell *>(old))
        shell->leaveCurrentScreen();
    old->hide();
    old->deleteLater();
}

void SettingsView::sync()
{
    const Screen next = choose();
    // The same screen as shown: nothing is rebuilt, so token refreshes and repeated grant signals
    // leave it alone.
    if (m_widget && next == m_screen)
        return;
    // grab() takes the old screen while it is still in place.
    if (m_widget && transitionsEnabled && isVisible())
        new FadeOutSnapshot(this, grab(), transitionDuration);
    discardScreen();
    m_screen = next;
    QWidget *widget = nullptr;
    switch (next) {
    case Screen::signIn:
        widget = m_builders.signIn ? m_builders.signIn(m_auth, this) : new SignInPlaceholderView(this);
        break;
    case Screen::permissionSetup: widget = new PermissionSetupView(m_permissions, this); break;
    case Screen::shell:
        widget =
            new MainAppShell(m_controller, m_auth, m_updates,
                             m_builders.sections ? m_builders.sections : placeholderSections(), m_builders.store, this);
        break;
    }
    widget->setObjectName(u"rootScreen"_s);
    layout()->addWidget(widget);
    m_widget = widget;
    widget->show();
    // The new screen was added after the snapshots, so they are raised above it again, including
    // older fades that are still running.
    for (auto *snapshot : findChildren<FadeOutSnapshot *>(Qt::FindDirectChildrenOnly))
        snapshot->raise();
    syncSignOutNotice();
}

void SettingsView::syncSignOutNotice()
{
    // Shown only on the sign-in screen, and only while auth reports the sign-out as unfinished.
    m_signOutNoticeStrip->setVisible(m_screen == Screen::signIn && m_auth.signOutUnfinished());
}

void SettingsView::onSessionChanged()
{
    const bool signedIn = m_auth.isSignedIn();
    // True only on a change from signed out to signed in; sync runs on every session change.
    const bool signedInNow = signedIn && !m_signedIn;
    m_signedIn = signedIn;
    if (signedInNow) {
        // Read both now so a user who already has them goes straight to the shell, then
        // keep watching unless a watch runs already.
        m_permissions.refreshMicrophoneStatus();
        if (!m_permissions.isPolling())
            m_permissions.refreshPermissions();
    }
    sync();
}

void SettingsView::showEvent(QShowEvent *event)
{
    AppBackdrop::showEvent(event);
    if (event->spontaneous())
        return;
    // Every appearance, not just the first: a launch that was offline or met a late
    // keyring recovers when the user opens the window again. Signed in, it does nothing.
    m_auth.restoreSession();
    if (m_auth.isSignedIn())
        m_permissions.refreshPermissions();
}

} // namespace tavi::screens

#include "moc_SettingsView.cpp"
