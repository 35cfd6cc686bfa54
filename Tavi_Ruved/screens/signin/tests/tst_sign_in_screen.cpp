/*
 * Checks the sign-in and create-account screen against a fake account service and a settings file
 * in a temporary folder. Each test builds a SignInFixture, opens an IntroAuthView, drives it with
 * simulated keys and clicks, and reads back the view's state, the rendered pixels and the calls
 * the fake records. The fake can hold a request open with hold(true) so the working state can be
 * inspected; settleNext() then finishes the oldest request, with or without an error text. Some
 * tests save screen grabs as images.
 */
#include "Tavi_Ruved/screens/AppIconView.h"
#include "Tavi_Ruved/screens/controls/FeatureRow.h"
#include "Tavi_Ruved/screens/controls/LabeledInput.h"
#include "Tavi_Ruved/screens/controls/MessageBanner.h"
#include "Tavi_Ruved/screens/controls/PrimaryButton.h"
#include "Tavi_Ruved/screens/controls/SegmentedControl.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"
#include "Tavi_Ruved/screens/services/ProviderSignInError.h"
#include "Tavi_Ruved/screens/services/fake/FakeAccountActions.h"
#include "Tavi_Ruved/screens/signin/IntroAuthView.h"
#include "Tavi_Ruved/screens/signin/IntroBrandColumn.h"
#include "Tavi_Ruved/screens/signin/ProviderButton.h"
#include "Tavi_Ruved/screens/testsupport/ScreenTest.h"
#include "platform/core/SettingsStore.h"

#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>

using namespace tavi;
using namespace tavi::screens;
using namespace tavi::screens::testing;
using namespace Qt::StringLiterals;

namespace {

// Same 1060 by 720 size that the frame tests expect as SettingsView's size hint.
const QSize windowSize{1060, 720};

// Member order matters: dir must exist before settings builds its path inside it. Members are
// destroyed in reverse order, so the view goes before the fake account and the settings it was
// given.
struct SignInFixture {
    QTemporaryDir dir;
    SettingsStore settings{dir.filePath(u"settings.conf"_s)};
    FakeAccountActions account;
    std::unique_ptr<IntroAuthView> view;

    // Each call builds a new view and destroys any earlier one. Every other helper that touches
    // view needs open() to have run first.
    IntroAuthView &open()
    {
        view = std::make_unique<IntroAuthView>(account, settings);
        show(*view, windowSize);
        return *view;
    }

    // Clears the field first, so an empty text leaves the field empty.
    void type(QLineEdit *field, const QString &text)
    {
        field->clear();
        // The test keyboard types Latin-1 only; other text is pasted in.
        bool latin1 = true;
        // For example, the accented-password row contains U+0301, so that whole text is inserted
        // rather than typed.
        for (QChar c : text)
            latin1 = latin1 && c.unicode() < 0x80;
        if (latin1)
            QTest::keyClicks(field, text);
        else
            field->insert(text);
    }

    // Gives the field focus before the Return, the way a user typing in it would have it.
    void returnIn(QLineEdit *field)
    {
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Return);
    }

    // Clicks the centre of the segment's rectangle: 0 is sign in, 1 is create account. Clicking
    // the segment that is already selected is allowed.
    void chooseMode(int index)
    {
        SegmentedControl *picker = view->modePicker();
        QTest::mouseClick(picker, Qt::LeftButton, {}, picker->segmentRect(index).center());
    }
};

} // namespace

class TestSignInScreen : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Animations are turned off so checks and grabs right after a click see the button's final
    // state.
    void initTestCase() { PrimaryButton::setAnimationsEnabled(false); }

    void aFreshScreenWaitsForTheUser()
    {
        SignInFixture f;
        IntroAuthView &view = f.open();
        saveGrab(grab(view), u"sign-in"_s);
        QCOMPARE(view.mode(), IntroAuthView::Mode::signIn);
        QCOMPARE(view.titleLabel()->text(), u"Welcome back"_s);
        QCOMPARE(view.submitButton()->text(), u"Sign In"_s);
        QVERIFY(view.emailField()->text().isEmpty());
        QCOMPARE(view.message(), std::nullopt);
        QVERIFY(view.messageBanner()->isHidden());
        QCOMPARE(view.focusedField(), std::nullopt);
        QVERIFY(view.submitButton()->isDimmed());
        QVERIFY(view.confirmInput()->isHidden());
        QVERIFY(view.forgotButton()->isVisible());
        // The panel named signInPanel must keep the fixed width the view declares.
        QCOMPARE(view.findChild<QWidget *>(u"signInPanel"_s)->width(), IntroAuthView::panelWidth);
    }

    void theRequestCarriesTheAddressTrimmedAndLowerCased()
    {
        SignInFixture f;
        IntroAuthView &view = f.open();
        // Surrounding spaces and capitals show that the address is trimmed and lower-cased only in
        // the request. The field still shows exactly what was typed.
        f.type(view.emailField(), u"  Ada@Example.COM "_s);
        f.type(view.passwordField(), u"s3cret"_s);
        QVERIFY(view.submitButton()->isEnabled());
        QVERIFY(!view.submitButton()->isDimmed());
        // Holding the request keeps the view in its working state, so the disabled controls and
        // the empty button title can be checked before it is settled.
        f.account.hold(true);
        QTest::mouseClick(view.submitButton(), Qt::LeftButton);
        QCOMPARE(f.account.calls, QStringList{u"signIn:ada@example.com:s3cret"_s});
        QCOMPARE(view.emailField()->text(), u"  Ada@Example.COM "_s);
        QVERIFY(view.isWorking());
        QVERIFY(!view.submitButton()->isEnabled());
        QVERIFY(view.submitButton()->text().isEmpty());
        QVERIFY(!view.googleButton()->isEnabled());
        saveGrab(grab(view), u"working"_s);
        // A request that settles without error leaves no message.
        f.account.settleNext();
        QTRY_VERIFY(!view.isWorking());
        QCOMPARE(view.message(), std::nullopt);
    }

    // Each row runs twice: once submitted by Return in the last field, and once by a click on the
    // dimmed button. mode 0 is sign in and 1 is create account. An empty confirm means that field
    // is not used.
    void returnOrAClickReportsTheFirstFailingCheck_data()
    {
        QTest::addColumn<bool>("click");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirm");
        QTest::addColumn<QString>("message");
        for (const bool click : {false, true}) {
            const char *how = click ? ", on a click of the dimmed button" : ", on Return";
            QTest::addRow("an address without a dot%s", how)
                << click << 0 << u"ada@example"_s << u"s3cret"_s << QString() << u"Enter a valid email address."_s;
            QTest::addRow("a password of five characters%s", how)
                << click << 0 << u"ada@example.com"_s << u"s3cre"_s << QString()
                << u"Password should be at least 6 characters."_s;
            // Three e's with combining accents plus "ab" make eight code units but five visible
            // letters. Counted as letters, the password is one short of six.
            QTest::addRow("an accented letter counts once%s", how)
                << click << 0 << u"ada@example.com"_s << u"e\u0301e\u0301e\u0301ab"_s << QString()
                << u"Password should be at least 6 characters."_s;
            // The confirmation differs only by a trailing space, so the passwords are compared
            // without trimming.
            QTest::addRow("a confirmation that differs%s", how)
                << click << 1 << u"ada@example.com"_s << u"s3cret"_s << u"s3cret "_s << u"Passwords do not match."_s;
        }
    }

    void returnOrAClickReportsTheFirstFailingCheck()
    {
        QFETCH(bool, click);
        QFETCH(int, mode);
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, confirm);
        QFETCH(QString, message);
        SignInFixture f;
        IntroAuthView &view = f.open();
        view.setMode(mode == 0 ? IntroAuthView::Mode::signIn : IntroAuthView::Mode::signUp);
        f.type(view.emailField(), email);
        f.type(view.passwordField(), password);
        f.type(view.confirmField(), confirm);
        // A dimmed button still takes clicks. The click is what reports the first failing check as
        // an error.
        QVERIFY(view.submitButton()->isDimmed());
        if (click)
            QTest::mouseClick(view.submitButton(), Qt::LeftButton);
        else
            f.returnIn(mode == 0 ? view.passwordField() : view.confirmField());
        QCOMPARE(view.message(), std::optional(FormMessage{message, true}));
        QVERIFY(view.messageBanner()->isVisible());
        // Failed checks never reach the account service.
        QVERIFY(f.account.calls.isEmpty());
    }

    void returnMovesThroughTheFields()
    {
        SignInFixture f;
        IntroAuthView &view = f.open();
        // Picks create account through the segmented control, the way a user would.
        f.chooseMode(1);
        QCOMPARE(view.mode(), IntroAuthView::Mode::signUp);
        QVERIFY(view.confirmInput()->isVisible());
        QVERIFY(view.forgotButton()->isHidden());
        // Return in a field moves focus to the next one and does not validate the form, so no
        // message appears.
        f.returnIn(view.emailField());
        QCOMPARE(view.focusedField(), std::optional(IntroAuthView::Field::password));
        QTest::keyClick(view.passwordField(), Qt::Key_Return);
        QCOMPARE(view.focusedField(), std::optional(IntroAuthView::Field::confirm));
        QCOMPARE(view.message(), std::nullopt);
        saveGrab(grab(view), u"create-account"_s);
    }

    void createAccountSignsUp()
    {
        SignInFixture f;
        IntroAuthView &view = f.open();
        f.chooseMode(1);
        f.type(view.emailField(), u"ada@example.com"_s);
        f.type(view.passwordField(), u"s3cret!"_s);
        f.type(view.confirmField(), u"s3cret!"_s);
        f.returnIn(view.confirmField());
        QCOMPARE(f.account.calls, QStringList{u"signUp:ada@example.com:s3cret!"_s});
    }

    // mode 0 ends on the password field, and mode 1 ends on the confirm field.
    void returnWhileARequestRunsSendsNoSecond_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("call");
        QTest::newRow("signing in") << 0 << u"signIn:ada@example.com:s3cret!"_s;
        QTest::newRow("creating an account") << 1 << u"signUp:ada@example.com:s3cret!"_s;
    }

    void returnWhileARequestRunsSendsNoSecond()
    {
        QFETCH(int, mode);
        QFETCH(QString, call);
        SignInFixture f;
        IntroAuthView &view = f.open();
        // chooseMode(0) clicks the segment that is already selected, so sign-in mode stays.
        f.chooseMode(mode);
        f.type(view.emailField(), u"ada@example.com"_s);
        f.type(view.passwordField(), u"s3cret!"_s);
        f.type(view.confirmField(), u"s3cret!"_s);
        QLineEdit *last = mode == 0 ? view.passwordField() : view.confirmField();
        f.account.hold(true);
        f.returnIn(last);
        QVERIFY(view.isWorking());
        // Further Returns while the first request is held must be ignored, not queued.
        f.returnIn(last);
        f.returnIn(last);
        QCOMPARE(f.account.calls, QStringList{call});
        f.account.settleNext();
        QTRY_VERIFY(!view.isWorking());
        // Only the one request was pending, so settling it leaves none.
        QCOMPARE(f.account.pendingCount(), 0);
    }

    void anIncompleteFormDimsTheButton()
    {
        SignInFixture f;
        IntroAuthView &view = f.open();
        PrimaryButton *button = view.submitButton();
        // A point inside the fill, left of the title, and one on the panel beside it.
        const QPoint inside = button->mapTo(&view, QPoint(8, button->height() / 2));
        const QPoint beside = button->mapTo(&view, QPoint(-10, button->height() / 2));
        QImage shot = grab(view);
        saveGrab(shot, u"incomplete"_s);
        const QColor dimmed = shot.pixelColor(inside);
        const QColor panel = shot.pixelColor(beside);
        f.type(view.emailField(), u"ada@example.com"_s);
        f.type(view.passwordField(), u"s3cret"_s);
        shot = grab(view);
        const QColor ready = shot.pixelColor(inside);
        QVERIFY(!view.submitButton()->isDimmed());
        // Filling in the form must visibly change the fill, beyond closeTo's tolerance of 20.
        QVERIFY(!closeTo(dimmed, ready, 20));
        // The same fill at half strength over the panel (give or take the button's
        // shadow, which shows through a little).
        QColor half = ready;
        // Builds the expected dimmed look: the ready fill at the button's dimmed opacity,
        // composited over the panel colour sampled beside the button.
        half.setAlphaF(float(PrimaryButton::dimmedOpacity));
        QVERIFY2(closeTo(dimmed, over(half, panel), 12),
                 qPrintable(describe(dimmed) + u" against "_s + describe(over(half, panel))));
    }

    void switchingModesClearsTheMessageAndKeepsTheFields()
    {
        SignInFixture f;
        IntroAuthView &view = f.open();
        f.type(view.emailField(), u"ada"_s);
        f.type(view.passwordField(), u"s3cret"_s);
        // An address without @ fails validation, which leaves an error message to be cleared.
        f.returnIn(view.passwordField());
        QVERIFY(view.message());
        f.chooseMode(1);
        QCOMPARE(view.message(), std::nullopt);
        QVERIFY(view.messageBanner()->isHidden());
        QCOMPARE(view.emailField()->text(), u"ada"_s);
        QCOMPARE(view.passwordField()->text(), u"s3cret"_s);
    }

    void aFailedSignInShowsItsTextAndKeepsTheFields()
    {
        SignInFixture f;
        IntroAuthView &view = f.open();
        f.type(view.emailField(), u"ada@example.com"_s);
        f.type(view.passwordField(), u"wrong pass"_s);
        f.account.hold(true);
        QTest::mouseClick(view.submitButton(), Qt::LeftButton);
        // Settling with a text finishes the request as a failure carrying that text.
        f.account.settleNext(u"The password is incorrect."_s);
        QTRY_VERIFY(!view.isWorking());
        QCOMPARE(view.message(), std::optional(FormMessage{u"The password is incorrect."_s, true}));
        QCOMPARE(view.passwordField()->text(), u"wrong pass"_s);
        // The button is enabled again once the failure has come back, so the user can retry.
        QVERIFY(view.submitButton()->isEnabled());
        saveGrab(grab(view), u"error"_s);
    }

    void forgotPasswordNeedsAnAddressAndConfirmsTheEmail()
    {
        SignInFixture f;
        IntroAuthView &view = f.open();
        // With an empty address the reset fails locally, shows this error and sends nothing.
        QTest::mouseClick(view.forgotButton(), Qt::LeftButton);
        QCOMPARE(view.message(), std::optional(FormMessage{u"Enter your email first."_s, true}));
        QVERIFY(f.account.calls.isEmpty());

        f.type(view.emailField(), u" Ada@Example.com"_s);
        f.account.hold(true);
        QTest::mouseClick(view.forgotButton(), Qt::LeftButton);
        // Starting the reset clears the earlier error while the request is held.
        QCOMPARE(view.message(), std::nullopt);
        QCOMPARE(f.account.calls, QStringList{u"reset:ada@example.com"_s});
        f.account.settleNext();
        QTRY_VERIFY(!view.isWorking());
        // The false flag marks the sent confirmation as a notice, not an error.
        QCOMPARE(view.message(), std::optional(FormMessage{u"Password reset email sent."_s, false}));
    }

    void aCancelledGoogleSignInShowsNothing()
    {
        SignInFixture f;
        IntroAuthView &view = f.open();
        // The cancelled code in the Google domain stands for the user closing the flow, which the
        // view treats as no error.
        f.account.failGoogleWith(ProviderSignInError::googleDomain, ProviderSignInError::cancelledCode,
                                 u"The user canceled the sign-in flow."_s);
        QTest::mouseClick(view.googleButton(), Qt::LeftButton);
        QTRY_VERIFY(!view.isWorking());
        QCOMPARE(view.message(), std::nullopt);
        QVERIFY(view.googleButton()->isEnabled());
    }

    void anotherGoogleFailureShowsItsText()
    {
        SignInFixture f;
        IntroAuthView &view = f.open();
        // A Google-domain code other than the cancelled one shows the provider's text as an error.
        f.account.failGoogleWith(ProviderSignInError::googleDomain, -4, u"No stored sign-in."_s);
        QTest::mouseClick(view.googleButton(), Qt::LeftButton);
        QTRY_VERIFY(!view.isWorking());
        QCOMPARE(view.message(), std::optional(FormMessage{u"No stored sign-in."_s, true}));
    }

    void aRunningProviderSignInBlocksTheOthers()
    {
        SignInFixture f;
        IntroAuthView &view = f.open();
        f.account.hold(true);
        QTest::mouseClick(view.appleButton(), Qt::LeftButton);
        // Calling the slots directly gets past the disabled buttons. The view itself must still
        // refuse to start a second provider request.
        view.continueWithGoogle();
        view.continueWithApple();
        QCOMPARE(f.account.calls, QStringList{u"apple"_s});
        QVERIFY(!view.appleButton()->isEnabled());
        f.account.settleNext();
        QTRY_VERIFY(view.appleButton()->isEnabled());
        QCOMPARE(view.message(), std::nullopt);
    }

    void aRequestThatReturnsAfterTheScreenIsGoneChangesNothing()
    {
        SignInFixture f;
        IntroAuthView &view = f.open();
        f.type(view.emailField(), u"ada@example.com"_s);
        f.type(view.passwordField(), u"s3cret"_s);
        f.account.hold(true);
        view.submit();
        // The view is destroyed while its request is still held. Settling afterwards, with an
        // error text, must complete without reaching the destroyed view.
        f.view.reset();
        f.account.settleNext(u"Too late."_s);
        QTRY_COMPARE(f.account.pendingCount(), 0);
    }

    void theGlobalHotkeyRowReadsTheStoredShortcut_data()
    {
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("nothing stored") << std::optional<QString>() << u"Ctrl Shift Space"_s;
        QTest::newRow("unreadable text") << std::optional(u"space bar"_s) << u"Ctrl Shift Space"_s;
        // Unreadable text falls back to the default shortcut, just as nothing stored does.
        QTest::newRow("a stored shortcut") << std::optional(u"96:2048"_s) << u"Alt F5"_s;
    }

    void theGlobalHotkeyRowReadsTheStoredShortcut()
    {
        QFETCH(std::optional<QString>, stored);
        QFETCH(QString, shown);
        SignInFixture f;
        // The setting is written before open() because the brand column reads it when the view is
        // built.
        if (stored)
            f.settings.setString(u"tavi.mac.hotKey"_s, *stored);
        IntroAuthView &view = f.open();
        QCOMPARE(view.brandColumn()->hotKeyRow()->detailLabel()->text(), shown);
    }

    void theBrandColumnCentresItsPitchBetweenHeaderAndFooter()
    {
        SignInFixture f;
        IntroAuthView &view = f.open();
        IntroBrandColumn *brand = view.brandColumn();
        const QWidget *icon = brand->findChild<AppIconView *>();
        const QWidget *headline = brand->findChild<QWidget *>(u"headline"_s);
        const QList<FeatureRow *> features = brand->findChildren<FeatureRow *>();
        const QLabel *footer = nullptr;
        // The footer has no object name, so it is found by its exact text.
        for (const QLabel *label : brand->findChildren<QLabel *>()) {
            if (label->text() == u"Fast desktop dictation, synced with your Tavi Voviz account."_s)
                footer = label;
        }
        QVERIFY(icon && headline && footer && features.size() == 3);
        // Measures the free space between the icon and the headline, and between the last feature
        // row and the footer. The two gaps must differ by at most 2 pixels.
        const int above = headline->y() - icon->geometry().bottom();
        const int below = footer->y() - features.last()->geometry().bottom();
        QVERIFY2(std::abs(above - below) <= 2, qPrintable(u"%1 above, %2 below"_s.arg(above).arg(below)));
        // The window is tall enough for more than the least space above: 28 + 22 + 28.
        QVERIFY(above > 78);
    }

    void thePageSpeaksOfTheComputerNotAnotherPlatform_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QStringList>("expected");
        // Texts both modes share. Each mode adds its own subtitle.
        const QStringList brand{u"Tavi Voviz"_s, u"Desktop"_s, u"Dictate anywhere on your computer."_s};
        QTest::newRow("signing in") << 0 << (brand + QStringList{u"Sign in to start dictating from your computer."_s});
        QTest::newRow("creating an account")
            << 1 << (brand + QStringList{u"Set up Tavi Voviz on this computer in under a minute."_s});
    }

    void thePageSpeaksOfTheComputerNotAnotherPlatform()
    {
        QFETCH(int, mode);
        QFETCH(QStringList, expected);
        SignInFixture f;
        IntroAuthView &view = f.open();
        f.chooseMode(mode);
        // Every shown text is checked, not just the expected ones, so any wording that names
        // another platform fails the test.
        const QStringList texts = shownTexts(view);
        for (const QString &text : expected)
            QVERIFY2(texts.contains(text), qPrintable(text));
        for (const QString &text : texts)
            QVERIFY2(!namesAnotherPlatform(text), qPrintable(text));
    }
};

TAVI_SCREEN_TEST_MAIN(TestSignInScreen)
#include "tst_sign_in_screen.moc"
