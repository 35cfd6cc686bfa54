// Log Out on the settings page as the app builds it, over the real store and the
// loopback document database: what it waits for, what it asks about, and what each
// answer leaves behind.

#include "AccountRig.h"

#include "Tavi_Ruved/account/store/FirestoreFields.h"
#include "Tavi_Ruved/app/MainWindowScreens.h"
#include "Tavi_Ruved/dictation/KeptRecording.h"
#include "Tavi_Ruved/screens/MainAppShell.h"
#include "Tavi_Ruved/screens/SettingsView.h"
#include "Tavi_Ruved/screens/ShellState.h"
#include "Tavi_Ruved/screens/controls/PrimaryButton.h"
#include "Tavi_Ruved/screens/notes/NoteEditorPane.h"
#include "Tavi_Ruved/screens/notes/NotesWorkspace.h"
#include "Tavi_Ruved/screens/settings/AccountLogOut.h"
#include "Tavi_Ruved/screens/settings/AppSettingsWorkspace.h"
#include "Tavi_Ruved/screens/testsupport/ScreenTest.h"
#include "Tavi_Ruved/testsupport/ScreensRig.h"
#include "testing/Wait.h"
#include "testing/firestore/LoopbackFirestore.h"

#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <optional>

using namespace Qt::StringLiterals;
using namespace tavi;
using namespace tavi::screens;
using tavi::testing::HttpReply;
using tavi::testing::LoopbackAccount;
using tavi::testing::LoopbackFirestore;

namespace {

// Moments for Log Out to wait for the writes on their way: one no write outlasts, and
// one every held or failing write does.
constexpr std::chrono::milliseconds longMoment = std::chrono::minutes(10);
constexpr std::chrono::milliseconds shortMoment{50};

FirestoreValue::Map noteFields(const QString &text)
{
    return {{u"text"_s, FirestoreValue::stringValue(text)},
            {u"createdAt"_s,
             FirestoreValue::timestampValue(firestoreDateFormatter::string(QDateTime::currentDateTimeUtc()))}};
}

// A signed-in user with two notes, and the main window showing their account.
struct LogOutFixture {
    explicit LogOutFixture(std::chrono::milliseconds logOutWriteWait) : writeWait(logOutWriteWait)
    {
        rig.setPermissions(true, true);
        uid = account.addUser(u"ada@example.com"_s, {{u"wordCount"_s, FirestoreValue::integerValue(7)}});
        account.writeDocument(notePath(u"n1"_s), uid, noteFields(u"Groceries\nmilk"_s));
        account.writeDocument(notePath(u"n2"_s), uid, noteFields(u"Ideas"_s));
        account.signIn(u"ada@example.com"_s);
        screens::testing::show(view, SettingsView::idealWindowSize);
        // Each test checks that the shell came.
        static_cast<void>(QTest::qWaitFor([this] { return shell() != nullptr; }));
    }
    ~LogOutFixture()
    {
        if (account.auth.isSignedIn())
            account.auth.signOut();
    }

    QString notePath(const QString &id) const { return u"users/"_s + uid + u"/notes/"_s + id; }
    QString settingsPath() const { return u"userSettings/"_s + uid; }
    QString journalPath() const { return UnsavedWritesJournal::path(UnsavedWritesJournal::defaultDirectory(), uid); }

    MainAppShell *shell() const { return qobject_cast<MainAppShell *>(view.screenWidget()); }
    template<class Page>
    Page *show(AppSection section)
    {
        shell()->state().setSelection(section);
        return qobject_cast<Page *>(shell()->currentScreen());
    }
    RuvedNote note(const QString &id) const
    {
        for (const RuvedNote &note : account.store.notes()) {
            if (note.id == id)
                return note;
        }
        return {};
    }
    // A change of the first note that the service holds unanswered, once it is on its way.
    std::optional<tavi::testing::HttpRequest> holdNoteWrite()
    {
        const QString path = notePath(u"n1"_s);
        const qsizetype before = documents.requestsTo(path).size();
        documents.failNext("PATCH", path, HttpReply::stall());
        account.store.updateNote(note(u"n1"_s), u"Groceries\nmilk, eggs"_s);
        if (!tavi::testing::waitUntil([&] { return documents.requestsTo(path).size() > before; }))
            return std::nullopt;
        return documents.requestsTo(path).last();
    }
    // The window closed as its close button does, or another section chosen: either way
    // the settings page goes.
    void leaveSettings(bool closeWindow)
    {
        if (closeWindow)
            view.close();
        else
            shell()->state().setSelection(AppSection::dashboard);
    }
    QMessageBox *question() const { return view.findChild<QMessageBox *>(u"logOutQuestion"_s); }
    // Log Out clicked on the settings page; the page, or nothing when it did not come.
    QPointer<AppSettingsWorkspace> clickLogOut()
    {
        QPointer<AppSettingsWorkspace> settings = show<AppSettingsWorkspace>(AppSection::settings);
        if (settings)
            QTest::mouseClick(settings->logOutButton(), Qt::LeftButton);
        return settings;
    }

    std::chrono::milliseconds writeWait;
    screens::testing::ScreensRig rig;
    LoopbackFirestore documents;
    LoopbackAccount account{documents.url(), LoopbackFirestore::kProject};
    QString uid;
    MainWindowScreens windowScreens{{account.services, rig.dictationShortcut, rig.instructionShortcut, rig.loginItem,
                                     rig.settings, [] { return QList<AudioInputDevice>(); }, writeWait}};
    SettingsView view{rig.controller, account.auth, rig.permissions, &rig.updates, windowScreens.builders()};
};

} // namespace

class TestSettingsLogOut : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // As in the app, which lives on in the tray.
        QApplication::setQuitOnLastWindowClosed(false);
        PrimaryButton::setAnimationsEnabled(false);
        SettingsView::setTransitionsEnabled(false);
    }

    void withNothingPendingOneClickLogsOut()
    {
        LogOutFixture f(longMoment);
        QVERIFY(f.shell());
        auto *settings = f.show<AppSettingsWorkspace>(AppSection::settings);
        QVERIFY(settings);
        QCOMPARE(f.account.store.unsavedNoteCount(), 0);

        QTest::mouseClick(settings->logOutButton(), Qt::LeftButton);

        QVERIFY(!f.account.auth.isSignedIn());
        QTRY_COMPARE(f.view.screen(), SettingsView::Screen::signIn);
        QVERIFY(f.account.store.notes().isEmpty());
    }

    // Leaving the Notes screen saves the note being edited: the click on Log Out comes
    // while that write is on its way.
    void theDraftSavedOnLeavingNotesArrivesBeforeTheLogOutWithoutAQuestion()
    {
        LogOutFixture f(longMoment);
        QVERIFY(f.shell());
        f.documents.failNext("PATCH", f.notePath(u"n1"_s), HttpReply::stall());
        f.shell()->state().openNote(u"n1"_s);
        auto *notes = qobject_cast<NotesWorkspace *>(f.shell()->currentScreen());
        QVERIFY(notes);
        QLineEdit *title = notes->pane()->titleField();
        title->setFocus();
        title->selectAll();
        QTest::keyClicks(title, u"Shopping"_s);

        auto *settings = f.show<AppSettingsWorkspace>(AppSection::settings);
        QVERIFY(settings);
        QCOMPARE(f.account.store.unsavedNoteCount(), 1);
        QTest::mouseClick(settings->logOutButton(), Qt::LeftButton);

        // Waiting, with the window live and the button greyed.
        QVERIFY(f.account.auth.isSignedIn());
        QVERIFY(!settings->logOutButton()->isEnabled());
        // The one before is the note's seeding.
        QTRY_COMPARE(f.documents.requestsTo(f.notePath(u"n1"_s)).size(), 2);
        QVERIFY(!settings->accountLogOut()->question());
        const tavi::testing::HttpRequest write = f.documents.requestsTo(f.notePath(u"n1"_s)).last();
        QVERIFY(write.body.contains("Shopping"));

        QVERIFY(f.documents.server().respond(write.index, HttpReply::json(200, QJsonObject())));

        QTRY_VERIFY(!f.account.auth.isSignedIn());
        QTRY_COMPARE(f.view.screen(), SettingsView::Screen::signIn);
    }

    // Writes the service keeps failing or holding are still there after the moment:
    // the user is asked, Cancel leaves them all to carry on, Log Out deletes them.
    void writesThatStayPendingAreAskedAboutAndOnlyLogOutDeletesThem()
    {
        LogOutFixture f(shortMoment);
        QVERIFY(f.shell());
        f.documents.failNext("PATCH", f.notePath(u"n1"_s), HttpReply::json(503, QJsonObject()), 1000);
        f.documents.failNext("DELETE", f.notePath(u"n2"_s), HttpReply::json(503, QJsonObject()), 1000);
        f.documents.failNext("GET", f.settingsPath(), HttpReply::stall());
        f.account.store.updateNote(f.note(u"n1"_s), u"Groceries\nmilk, eggs"_s);
        f.account.store.deleteNote(f.note(u"n2"_s));
        f.account.store.addPhrase(u"Kind regards"_s);
        // Failed note writes are kept on disk while they wait for their next try.
        QTRY_VERIFY(QFile::exists(f.journalPath()));
        // So is the speech of a dictation whose upload failed.
        QVERIFY(KeptRecording(f.rig.parts.keptRecordingDirectory()).keep("RIFF and some speech"));
        auto *settings = f.show<AppSettingsWorkspace>(AppSection::settings);
        QVERIFY(settings);

        QTest::mouseClick(settings->logOutButton(), Qt::LeftButton);
        QVERIFY(f.account.auth.isSignedIn());
        QTRY_VERIFY(settings->accountLogOut()->question());
        QMessageBox *question = settings->accountLogOut()->question();
        QCOMPARE(question->text(), u"2 notes aren't saved yet.\n1 phrase or dictionary change isn't saved yet.\n1 "
                                   "recording is kept on this computer."_s);
        QCOMPARE(question->informativeText(), u"Logging out deletes them."_s);
        QCOMPARE(question->defaultButton(), question->button(QMessageBox::Cancel));
        QVERIFY(!settings->logOutButton()->isEnabled());

        QTest::mouseClick(question->button(QMessageBox::Cancel), Qt::LeftButton);
        QTRY_VERIFY(settings->logOutButton()->isEnabled());
        QVERIFY(f.account.auth.isSignedIn());
        QCOMPARE(f.view.screen(), SettingsView::Screen::shell);
        QCOMPARE(f.account.store.unsavedNoteCount(), 2);
        QCOMPARE(f.account.store.unsavedLibraryEditCount(), 1);
        QCOMPARE(f.note(u"n1"_s).text, u"Groceries\nmilk, eggs"_s);
        QVERIFY(QFile::exists(f.journalPath()));
        QCOMPARE(f.rig.controller.keptRecordingCount(), 1);

        QTest::mouseClick(settings->logOutButton(), Qt::LeftButton);
        QTRY_VERIFY(settings->accountLogOut()->question());
        question = settings->accountLogOut()->question();
        QPushButton *logOut = nullptr;
        for (QAbstractButton *button : question->buttons()) {
            if (button->text() == u"Log Out"_s)
                logOut = qobject_cast<QPushButton *>(button);
        }
        QVERIFY(logOut);
        QTest::mouseClick(logOut, Qt::LeftButton);

        QTRY_VERIFY(!f.account.auth.isSignedIn());
        QTRY_COMPARE(f.view.screen(), SettingsView::Screen::signIn);
        QVERIFY(!QFile::exists(f.journalPath()));
        QCOMPARE(f.account.store.unsavedNoteCount(), 0);
        QCOMPARE(f.account.store.unsavedLibraryEditCount(), 0);
        QVERIFY(f.account.store.notes().isEmpty());
    }

    void aLogOutWaitingForAWriteOutlivesThePage_data()
    {
        QTest::addColumn<bool>("closeWindow");
        QTest::addColumn<bool>("settingsAgain");
        QTest::newRow("the window is closed during the wait") << true << false;
        QTest::newRow("another section is chosen during the wait") << false << false;
        QTest::newRow("the window closed and opened again on Settings: Log Out is disabled") << true << true;
        QTest::newRow("another section chosen, then Settings again: Log Out is disabled") << false << true;
    }

    // On a shared computer the user clicks Log Out and walks away from the window.
    void aLogOutWaitingForAWriteOutlivesThePage()
    {
        QFETCH(bool, closeWindow);
        QFETCH(bool, settingsAgain);
        LogOutFixture f(longMoment);
        QVERIFY(f.shell());
        const std::optional<tavi::testing::HttpRequest> write = f.holdNoteWrite();
        QVERIFY(write);
        QPointer<AppSettingsWorkspace> settings = f.clickLogOut();
        QVERIFY(settings);
        QVERIFY(f.account.auth.isSignedIn());

        f.leaveSettings(closeWindow);
        QTRY_VERIFY(!settings);
        QVERIFY(f.account.auth.isSignedIn());
        if (settingsAgain) {
            if (closeWindow)
                f.view.show();
            settings = f.show<AppSettingsWorkspace>(AppSection::settings);
            QVERIFY(settings);
            QVERIFY(!settings->logOutButton()->isEnabled());
        }
        QVERIFY(f.documents.server().respond(write->index, HttpReply::json(200, QJsonObject())));

        QTRY_VERIFY(!f.account.auth.isSignedIn());
        QTRY_COMPARE(f.view.screen(), SettingsView::Screen::signIn);
        QVERIFY(!f.question());
        // A closed window stays closed.
        QCOMPARE(f.view.isVisible(), !closeWindow || settingsAgain);
        QVERIFY(f.account.store.notes().isEmpty());
    }

    void aWriteHeldPastTheWaitIsAskedAboutInTheMainWindow_data()
    {
        QTest::addColumn<bool>("closeWindow");
        QTest::newRow("the window is closed during the wait, and shown again to ask") << true;
        QTest::newRow("another section is chosen during the wait") << false;
    }

    void aWriteHeldPastTheWaitIsAskedAboutInTheMainWindow()
    {
        QFETCH(bool, closeWindow);
        LogOutFixture f(shortMoment);
        QVERIFY(f.shell());
        QVERIFY(f.holdNoteWrite());
        // Left in the same breath as the click: the wait cannot have ended in between.
        QPointer<AppSettingsWorkspace> settings = f.clickLogOut();
        QVERIFY(settings);
        f.leaveSettings(closeWindow);

        QTRY_VERIFY(f.question());
        QPointer<QMessageBox> question = f.question();
        QTRY_VERIFY(question->isVisible());
        QVERIFY(f.view.isVisible());
        QCOMPARE(question->parentWidget()->window(), &f.view);
        QCOMPARE(question->windowModality(), Qt::WindowModal);
        QCOMPARE(question->text(), u"1 note isn't saved yet."_s);
        QCOMPARE(question->informativeText(), u"Logging out deletes them."_s);
        QCOMPARE(question->defaultButton(), question->button(QMessageBox::Cancel));
        QVERIFY(f.account.auth.isSignedIn());

        // A page built while it asks offers no second log-out.
        settings = f.show<AppSettingsWorkspace>(AppSection::settings);
        QVERIFY(settings);
        QVERIFY(!settings->logOutButton()->isEnabled());

        QTest::mouseClick(question->button(QMessageBox::Cancel), Qt::LeftButton);
        QTRY_VERIFY(settings->logOutButton()->isEnabled());
        QVERIFY(f.account.auth.isSignedIn());
        QCOMPARE(f.view.screen(), SettingsView::Screen::shell);
        QCOMPARE(f.account.store.unsavedNoteCount(), 1);
    }

    void aSignOutByAnotherRoadEndsThePendingLogOut_data()
    {
        QTest::addColumn<std::chrono::milliseconds>("writeWait");
        QTest::addColumn<bool>("asking");
        QTest::newRow("during the wait") << longMoment << false;
        QTest::newRow("while the question is open") << shortMoment << true;
    }

    // The next user who signs in is neither asked about the last one's writes nor
    // logged out by that user's click.
    void aSignOutByAnotherRoadEndsThePendingLogOut()
    {
        QFETCH(std::chrono::milliseconds, writeWait);
        QFETCH(bool, asking);
        LogOutFixture f(writeWait);
        QVERIFY(f.shell());
        QVERIFY(f.holdNoteWrite());
        QPointer<AppSettingsWorkspace> settings = f.clickLogOut();
        QVERIFY(settings);
        QPointer<QMessageBox> question;
        if (asking) {
            QTRY_VERIFY(f.question());
            question = f.question();
        }

        f.account.auth.signOut();
        QTRY_COMPARE(f.view.screen(), SettingsView::Screen::signIn);
        QTRY_VERIFY(!question);
        QVERIFY(!f.question());

        try {
            f.account.signIn(u"ada@example.com"_s);
        } catch (const std::exception &e) {
            // What a log-out left over from the last user does to this one's sign-in.
            QFAIL(e.what());
        }
        QTRY_VERIFY(f.shell());
        settings = f.show<AppSettingsWorkspace>(AppSection::settings);
        QVERIFY(settings);
        QVERIFY(settings->logOutButton()->isEnabled());
        QVERIFY(!f.question());
        QVERIFY(f.account.auth.isSignedIn());
    }

    void closingTheWindowWhileTheQuestionIsOpenAnswersCancel()
    {
        LogOutFixture f(shortMoment);
        QVERIFY(f.shell());
        QVERIFY(f.holdNoteWrite());
        QPointer<AppSettingsWorkspace> settings = f.clickLogOut();
        QVERIFY(settings);
        QTRY_VERIFY(f.question());
        QPointer<QMessageBox> question = f.question();
        QTRY_VERIFY(question->isVisible());

        f.view.close();
        QTRY_VERIFY(!question);
        QVERIFY(f.account.auth.isSignedIn());

        // Opening the window again finds no question left over and Log Out ready.
        f.view.show();
        settings = f.show<AppSettingsWorkspace>(AppSection::settings);
        QVERIFY(settings);
        QVERIFY(settings->logOutButton()->isEnabled());
        QVERIFY(!f.question());
        QVERIFY(f.account.auth.isSignedIn());
        QCOMPARE(f.account.store.unsavedNoteCount(), 1);
    }
};

TAVI_SCREEN_TEST_MAIN(TestSettingsLogOut)
#include "tst_settings_log_out.moc"
