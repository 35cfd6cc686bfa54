/*
 * Tests SettingsView, the window root that picks the sign-in, permission set-up or main shell
 * screen from the account and permission state held in a ScreensRig. Each test builds a rig, sets
 * permissions and signs in or out through it, builds the view on the rig's controller, auth,
 * permissions and updates, then checks which screen shows. Other checks cover session restore on
 * show, permission polling, the unfinished sign-out notice, screen transitions, and the set-up
 * rows' layout, colours and buttons. init() turns off button animations and screen transitions
 * before every test, and one test turns transitions back on.
 */
#include "Tavi_Ruved/screens/FadeOutSnapshot.h"
#include "Tavi_Ruved/screens/MainAppShell.h"
#include "Tavi_Ruved/screens/PermissionRow.h"
#include "Tavi_Ruved/screens/PermissionSetupView.h"
#include "Tavi_Ruved/screens/SettingsView.h"
#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/CaptionLabel.h"
#include "Tavi_Ruved/screens/controls/IconTile.h"
#include "Tavi_Ruved/screens/controls/MessageBanner.h"
#include "Tavi_Ruved/screens/controls/PrimaryButton.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/testsupport/ScreenTest.h"
#include "Tavi_Ruved/testsupport/ScreensRig.h"

#include <QLabel>
#include <QLayout>

using namespace tavi;
using namespace tavi::screens;
using namespace tavi::screens::testing;
using namespace Qt::StringLiterals;

// Registering the enum lets it serve as a column type in the data tables.
Q_DECLARE_METATYPE(tavi::screens::SettingsView::Screen)

namespace {

// Counts how often the shell's screens hear that they are leaving.
class CountingScreen : public SectionScreen {
public:
    // Keeps a reference to the caller's counter. The counter must outlive the screen, which is why
    // the test declares it before the view.
    explicit CountingScreen(int &leaves, QWidget *parent) : SectionScreen(parent), m_leaves(leaves) {}
    void aboutToLeave() override { ++m_leaves; }

private:
    int &m_leaves;
};

} // namespace

class TestScreensFrame : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        PrimaryButton::setAnimationsEnabled(false);
        SettingsView::setTransitionsEnabled(false);
    }

    void aChangeOfScreenFadesTheOldOneOutAndLetsClicksThrough()
    {
        // Overrides init() for this one test, so the old screen's fade-out snapshot can be seen.
        SettingsView::setTransitionsEnabled(true);
        ScreensRig rig;
        SettingsView view(rig.controller, rig.auth, rig.permissions, &rig.updates);
        show(view, SettingsView::idealWindowSize);
        rig.signIn();
        QCOMPARE(view.screen(), SettingsView::Screen::shell);
        auto *fade = view.findChild<FadeOutSnapshot *>();
        QVERIFY(fade);
        // The snapshot must ignore the mouse so clicks reach the new screen beneath it.
        QVERIFY(fade->testAttribute(Qt::WA_TransparentForMouseEvents));
        // The snapshot removes itself once the fade ends, so this waits for it to go.
        QTRY_VERIFY(!view.findChild<FadeOutSnapshot *>());
    }

    // The sign-in screen wins whenever the user is signed out. When signed in, set-up shows until
    // both the microphone and paste permissions are granted.
    void theRootShowsWhatTheAccountAndPermissionsCallFor_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("microphone");
        QTest::addColumn<bool>("paste");
        QTest::addColumn<SettingsView::Screen>("expected");
        QTest::newRow("signed out with nothing granted: sign-in, never set-up")
            << false << false << false << SettingsView::Screen::signIn;
        QTest::newRow("signed out with both granted: sign-in") << false << true << true << SettingsView::Screen::signIn;
        QTest::newRow("signed in with only the microphone: set-up")
            << true << true << false << SettingsView::Screen::permissionSetup;
        QTest::newRow("signed in with only paste: set-up")
            << true << false << true << SettingsView::Screen::permissionSetup;
        QTest::newRow("signed in with both: the shell") << true << true << true << SettingsView::Screen::shell;
    }

    void theRootShowsWhatTheAccountAndPermissionsCallFor()
    {
        QFETCH(bool, signedIn);
        QFETCH(bool, microphone);
        QFETCH(bool, paste);
        QFETCH(SettingsView::Screen, expected);
        ScreensRig rig;
        // Permissions and sign-in are set before the view is built, so the first screen it picks
        // is the one checked.
        rig.setPermissions(microphone, paste);
        if (signedIn)
            rig.signIn();
        SettingsView view(rig.controller, rig.auth, rig.permissions, &rig.updates);
        saveGrab(show(view, SettingsView::idealWindowSize), u"root"_s);
        QCOMPARE(view.screen(), expected);
        QCOMPARE(view.minimumSize(), QSize(980, 680));
        QCOMPARE(view.sizeHint(), QSize(1060, 720));
    }

    void openingSignedOutRestoresTheSessionAndWatchesOnlyAfterSignIn()
    {
        ScreensRig rig;
        rig.setPermissions(true, false);
        SettingsView view(rig.controller, rig.auth, rig.permissions, &rig.updates);
        show(view, SettingsView::idealWindowSize);
        // Showing the window while signed out asks auth to restore a stored session once.
        QCOMPARE(rig.auth.restoreSessionCount(), 1);
        // Permission polling waits for a signed-in user. After sign-in, with paste still missing,
        // set-up shows and polling starts.
        QVERIFY(!rig.permissions.isPolling());

        rig.signIn();
        QCOMPARE(view.screen(), SettingsView::Screen::permissionSetup);
        QVERIFY(rig.permissions.isPolling());
    }

    // The window is kept across close and reopen: a restore that failed at launch must
    // be tried again when the user opens it, or a stored account stays signed out.
    void reopeningTheWindowSignedOutRestoresAgain()
    {
        ScreensRig rig;
        SettingsView view(rig.controller, rig.auth, rig.permissions, &rig.updates);
        show(view, SettingsView::idealWindowSize);
        QCOMPARE(rig.auth.restoreSessionCount(), 1);
        view.hide();
        view.show();
        // Each show while signed out tries the restore again.
        QCOMPARE(rig.auth.restoreSessionCount(), 2);
    }

    void signingInWithBothGrantedGoesStraightToTheShell()
    {
        ScreensRig rig;
        SettingsView view(rig.controller, rig.auth, rig.permissions, &rig.updates);
        show(view, SettingsView::idealWindowSize);
        QCOMPARE(view.screen(), SettingsView::Screen::signIn);
        rig.signIn();
        QCOMPARE(view.screen(), SettingsView::Screen::shell);
        QVERIFY(qobject_cast<MainAppShell *>(view.screenWidget()));
        // A discarded screen would still be there until the event loop runs.
        QVERIFY(view.findChildren<PermissionSetupView *>().isEmpty());
    }

    void grantingTheLastPermissionWhileSetUpIsShownOpensTheShell()
    {
        ScreensRig rig;
        rig.setPermissions(true, false);
        rig.signIn();
        SettingsView view(rig.controller, rig.auth, rig.permissions, &rig.updates);
        show(view, SettingsView::idealWindowSize);
        QCOMPARE(view.screen(), SettingsView::Screen::permissionSetup);
        QVERIFY(rig.permissions.isPolling());

        // Granting paste trust is only picked up by polling, so QTRY waits for the switch to the
        // shell.
        rig.trust.setTrusted(true);
        QTRY_COMPARE(view.screen(), SettingsView::Screen::shell);
    }

    void signingOutFromTheShellLeavesItsScreenClearsTheStoreAndShowsSignIn()
    {
        ScreensRig rig;
        rig.signIn();
        int leaves = 0;
        int cleared = 0;
        // Builders swap in a counting store reset and a counting section screen for every section,
        // so the sign-out steps can be counted.
        SettingsView::Builders builders;
        builders.store.reset = [&cleared] { ++cleared; };
        builders.sections = [&leaves](AppSection, const SectionContext &, QWidget *parent) -> SectionScreen * {
            return new CountingScreen(leaves, parent);
        };
        SettingsView view(rig.controller, rig.auth, rig.permissions, &rig.updates, builders);
        show(view, SettingsView::idealWindowSize);
        QCOMPARE(view.screen(), SettingsView::Screen::shell);

        rig.signOut();
        QCOMPARE(view.screen(), SettingsView::Screen::signIn);
        // The shell's screen hears aboutToLeave once, and the store is reset once.
        QCOMPARE(leaves, 1);
        QCOMPARE(cleared, 1);
    }

    // Right after the log-out the window shows the sign-in: that is where the user
    // learns it could not finish; signed in, the settings page tells it instead.
    void anUnfinishedLogOutIsToldOverTheSignIn()
    {
        ScreensRig rig;
        rig.setPermissions(true, true);
        rig.signIn();
        SettingsView view(rig.controller, rig.auth, rig.permissions, &rig.updates);
        show(view, SettingsView::idealWindowSize);

        rig.signOut();
        // The flag is set after the switch, so the notice must react to the flag changing, not
        // only to the sign-out.
        rig.auth.setSignOutUnfinished(true);
        QCOMPARE(view.screen(), SettingsView::Screen::signIn);
        QVERIFY(view.signOutNotice()->isVisible());
        QCOMPARE(view.signOutNotice()->message().text,
                 u"Tavi Voviz couldn't finish logging out: its settings can't be saved. It will keep trying."_s);
        saveGrab(grab(view), u"sign-out-unfinished"_s);

        rig.signIn();
        QCOMPARE(view.screen(), SettingsView::Screen::shell);
        // Signed in, the notice hides even though the flag is still set. It shows again on the
        // next sign-out, and hides once the flag clears.
        QVERIFY(!view.signOutNotice()->isVisible());
        rig.signOut();
        QVERIFY(view.signOutNotice()->isVisible());
        rig.auth.setSignOutUnfinished(false);
        QVERIFY(!view.signOutNotice()->isVisible());
    }

    void theSetUpScreenShowsEachPermissionsState()
    {
        ScreensRig rig;
        // The untrusted reason is shown as the paste row's reason text.
        rig.trust.setUntrustedReason(u"Pasting into other apps needs an X11 session."_s);
        rig.setPermissions(true, false);
        rig.signIn();
        SettingsView view(rig.controller, rig.auth, rig.permissions, &rig.updates);
        const QImage img = show(view, SettingsView::idealWindowSize);
        saveGrab(img, u"setup"_s);
        auto *setup = qobject_cast<PermissionSetupView *>(view.screenWidget());
        QVERIFY(setup);
        PermissionRow *mic = setup->microphoneRow();
        PermissionRow *paste = setup->accessibilityRow();
        // The granted microphone row shows its badge and hides its button. The missing paste row
        // does the opposite.
        QVERIFY(mic->enabledBadge()->isVisible());
        QVERIFY(!mic->button()->isVisible());
        QVERIFY(!paste->enabledBadge()->isVisible());
        QVERIFY(paste->button()->isVisible());
        QCOMPARE(paste->button()->text(), u"How to Enable"_s);
        QCOMPARE(mic->button()->text(), u"Allow Microphone"_s);
        QCOMPARE(paste->reasonLabel()->text(), u"Pasting into other apps needs an X11 session."_s);
        QVERIFY(paste->reasonLabel()->isVisible());
        QCOMPARE(setup->card()->width(), 620);

        // The granted row's tile turns green; the missing one stays violet.
        const QPoint micCorner = mic->tile()->mapTo(&view, QPoint(2, 21));
        const QPoint pasteCorner = paste->tile()->mapTo(&view, QPoint(2, 21));
        // The card colour is the panel colour composited over the window background, sampled at
        // the window's top-left corner. Each tile is then a 10% tint over that card colour.
        const QColor card = over(AppPalette::panel, img.pixelColor(5, 5));
        TAVI_COMPARE_COLOR(img.pixelColor(micCorner), over(AppPalette::withAlpha(Semantic::systemGreen, 0.1), card));
        TAVI_COMPARE_COLOR(img.pixelColor(pasteCorner), over(AppPalette::withAlpha(AppPalette::accent, 0.1), card));
    }

    void aLongReasonWrapsUnderTheTitleAndTheRowGrows()
    {
        ScreensRig rig;
        const QString reason = u"Pasting into other apps needs the X server's XTEST extension, which this X server "
                               "does not offer."_s;
        rig.trust.setUntrustedReason(reason);
        rig.setPermissions(true, false);
        rig.signIn();
        SettingsView view(rig.controller, rig.auth, rig.permissions, &rig.updates);
        saveGrab(show(view, SettingsView::idealWindowSize), u"wrapped-reason"_s);
        auto *setup = qobject_cast<PermissionSetupView *>(view.screenWidget());
        QVERIFY(setup);
        PermissionRow *row = setup->accessibilityRow();
        QLabel *label = row->reasonLabel();
        QCOMPARE(label->text(), reason);
        // It does wrap: more than one line at the width it has.
        QVERIFY(label->heightForWidth(label->width()) > 1.5 * label->fontMetrics().height());
        // All of it shows, below the title and detail, and inside the row's padding.
        QVERIFY(label->height() >= label->heightForWidth(label->width()));
        const QRect caption = row->caption()->geometry();
        const QRect text = QRect(label->mapTo(row, QPoint()), label->size());
        QVERIFY2(text.top() > caption.bottom(),
                 qPrintable(u"reason at %1, caption ends at %2"_s.arg(text.top()).arg(caption.bottom())));
        // The reason ends at least 18 pixels above the row's bottom.
        QVERIFY(text.bottom() <= row->height() - 18);
        QVERIFY(row->caption()->height() >= row->caption()->heightForWidth(row->caption()->width()));
        // And the card holds the grown row.
        QVERIFY(row->geometry().bottom() < setup->card()->height());
    }

    void noScreenNamesAnotherPlatform_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("microphone");
        QTest::addColumn<bool>("accessibility");
        QTest::addColumn<QString>("sample");
        QTest::newRow("the set-up screen with both missing")
            << true << false << false << u"Two permissions are required for dictation and pasting."_s;
        QTest::newRow("the set-up screen with paste trust missing")
            << true << true << false
            << u"Both permissions are required. Return to Tavi Voviz after changing your desktop's settings."_s;
        QTest::newRow("the shell of a user without an e-mail") << true << true << true << u"Signed in"_s;
    }

    void noScreenNamesAnotherPlatform()
    {
        QFETCH(bool, signedIn);
        QFETCH(bool, microphone);
        QFETCH(bool, accessibility);
        QFETCH(QString, sample);
        ScreensRig rig;
        rig.setPermissions(microphone, accessibility);
        if (signedIn)
            rig.signIn(QString());
        SettingsView view(rig.controller, rig.auth, rig.permissions, &rig.updates);
        show(view, SettingsView::idealWindowSize);
        const QStringList texts = shownTexts(view);
        // On failure, the message lists every shown text, joined with bars.
        QVERIFY2(texts.contains(sample), qPrintable(texts.join(u" | "_s)));
        for (const QString &text : texts)
            QVERIFY2(!namesAnotherPlatform(text), qPrintable(text));
    }

    void theSetUpButtonsGoToTheDesktopAndRefresh()
    {
        ScreensRig rig;
        rig.setPermissions(false, false);
        rig.signIn();
        // The set-up view is built on its own from the rig's permissions, without a SettingsView.
        PermissionSetupView setup(rig.permissions);
        show(setup, SettingsView::idealWindowSize);

        // The paste button asks for trust once and starts polling so a later grant is noticed.
        QTest::mouseClick(setup.accessibilityRow()->button(), Qt::LeftButton);
        QCOMPARE(rig.trust.promptCount(), 1);
        QVERIFY(rig.permissions.isPolling());

        QTest::mouseClick(setup.microphoneRow()->button(), Qt::LeftButton);
        QCOMPARE(rig.microphone.openSettingsCount(), 1);

        // Granting the microphone in the rig alone does not update the row. The refresh button
        // re-reads it and shows the badge.
        rig.microphone.setGranted(true);
        QTest::mouseClick(setup.refreshButton(), Qt::LeftButton);
        QVERIFY(setup.microphoneRow()->isGranted());
        QVERIFY(setup.microphoneRow()->enabledBadge()->isVisible());
    }
};

TAVI_SCREEN_TEST_MAIN(TestScreensFrame)
#include "tst_screens_frame.moc"
