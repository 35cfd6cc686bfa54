/*
 * Tests the library page against the fake store. LibraryFixture opens the workspace at page size,
 * and switches to the dictionary by clicking the picker's second segment the way a user would. The
 * fake records each call in its calls list as a name or "name:argument", and most checks read that
 * list. hold and settleNext keep store calls pending and answer them one at a time. The tests
 * cover the first refresh, blank and typed adds, empty states, use counts, counts in both modes,
 * mode switching, deletions, failed deletes and adds, and refresh.
 */
#include "Tavi_Ruved/screens/controls/EmptyState.h"
#include "Tavi_Ruved/screens/controls/LibraryRow.h"
#include "Tavi_Ruved/screens/controls/MessageBanner.h"
#include "Tavi_Ruved/screens/controls/PageHeader.h"
#include "Tavi_Ruved/screens/controls/PrimaryButton.h"
#include "Tavi_Ruved/screens/controls/SegmentedControl.h"
#include "Tavi_Ruved/screens/controls/SettingsCard.h"
#include "Tavi_Ruved/screens/library/LibraryWorkspace.h"
#include "Tavi_Ruved/screens/services/fake/FakeScreensStore.h"
#include "Tavi_Ruved/screens/testsupport/ScreenTest.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>

using namespace tavi;
using namespace tavi::screens;
using namespace tavi::screens::testing;
using namespace Qt::StringLiterals;

namespace {

// The same page as the dashboard tests: 844 wide and 720 high.
const QSize pageSize{1060 - 216, 720};

struct LibraryFixture {
    FakeScreensStore store;
    std::unique_ptr<LibraryWorkspace> view;

    LibraryWorkspace &open()
    {
        view = std::make_unique<LibraryWorkspace>(store);
        show(*view, pageSize);
        return *view;
    }

    void chooseDictionary()
    {
        SegmentedControl *picker = view->modePicker();
        // A click at the segment's centre goes through the activated signal, not straight to
        // setMode.
        QTest::mouseClick(picker, Qt::LeftButton, {}, picker->segmentRect(1).center());
    }
};

} // namespace

class TestLibraryWorkspace : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { PrimaryButton::setAnimationsEnabled(false); }

    void theFirstDisplayRefreshesOnceAndWaitsForText()
    {
        LibraryFixture f;
        LibraryWorkspace &view = f.open();
        QCOMPARE(view.mode(), LibraryWorkspace::Mode::phrases);
        QVERIFY(view.field()->text().isEmpty());
        QVERIFY(view.addButton()->isDimmed());
        // Exactly one call: the first non-spontaneous show refreshed once and nothing else reached
        // the store.
        QCOMPARE(f.store.calls, QStringList{u"refreshLibrary"_s});
        QCOMPARE(view.modePicker()->width(), LibraryWorkspace::modePickerWidth);
        QCOMPARE(view.field()->height(), LibraryWorkspace::fieldHeight);
        saveGrab(grab(view), u"library-empty"_s);
    }

    void blanksDimAddAndBothItsClickAndReturnHandThemOver_data()
    {
        QTest::addColumn<bool>("click");
        QTest::newRow("Return in the field") << false;
        QTest::newRow("a click on the dimmed button") << true;
    }

    void blanksDimAddAndBothItsClickAndReturnHandThemOver()
    {
        QFETCH(bool, click);
        LibraryFixture f;
        LibraryWorkspace &view = f.open();
        // Two spaces keep Add dimmed, yet both a click and Return still send them.
        QTest::keyClicks(view.field(), u"  "_s);
        QVERIFY(view.addButton()->isDimmed());
        if (click)
            QTest::mouseClick(view.addButton(), Qt::LeftButton);
        else
            QTest::keyClick(view.field(), Qt::Key_Return);
        // The spaces reach the store untouched, and no row appears.
        QCOMPARE(f.store.calls.last(), u"addPhrase:  "_s);
        QVERIFY(view.field()->text().isEmpty());
        QVERIFY(view.rows().isEmpty());
    }

    void addHandsTheTextOverAsTypedAndEmptiesTheFieldFirst()
    {
        LibraryFixture f;
        LibraryWorkspace &view = f.open();
        QTest::keyClicks(view.field(), u"  hi  "_s);
        QVERIFY(!view.addButton()->isDimmed());
        QStringList fieldAtPublish;
        // Records the field's text at the moment the store publishes.
        connect(&f.store, &ScreensStore::phrasesChanged, &view, [&] { fieldAtPublish.append(view.field()->text()); });
        QTest::mouseClick(view.addButton(), Qt::LeftButton);
        QCOMPARE(f.store.calls.last(), u"addPhrase:  hi  "_s);
        // One publish with an empty field shows that the field was cleared before the store was
        // called.
        QCOMPARE(fieldAtPublish, QStringList{QString()});
        QCOMPARE(view.rows().size(), 1);
        // The text sent was "  hi  ", but the row shows "hi".
        QCOMPARE(view.rows().first()->titleLabel()->text(), u"hi"_s);
    }

    void emptyListsSayWhatBelongsThere()
    {
        LibraryFixture f;
        LibraryWorkspace &view = f.open();
        QCOMPARE(view.emptyState()->titleLabel()->text(), u"No phrases yet"_s);
        QCOMPARE(view.emptyState()->detailLabel()->text(), u"Saved phrases sync to the iOS keyboard phrase panel."_s);
        f.chooseDictionary();
        QCOMPARE(view.emptyState()->titleLabel()->text(), u"No dictionary terms"_s);
        QCOMPARE(view.emptyState()->detailLabel()->text(),
                 u"Add names, brands, and jargon so transcription spells them correctly."_s);
    }

    void phraseRowsTellHowOftenTheyWereUsed()
    {
        LibraryFixture f;
        f.store.setPhrases({{u"p1"_s, u"Kind regards"_s, 0}, {u"p2"_s, u"Talk soon"_s, 1}, {u"p3"_s, u"Cheers"_s, 12}});
        LibraryWorkspace &view = f.open();
        const QList<LibraryRow *> rows = view.rows();
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[0]->detailLabel()->text(), u"Never used"_s);
        // One use still reads "Used 1 times", since only zero has its own wording.
        QCOMPARE(rows[1]->detailLabel()->text(), u"Used 1 times"_s);
        QCOMPARE(rows[2]->detailLabel()->text(), u"Used 12 times"_s);
    }

    void bothCountsShowInBothModes()
    {
        LibraryFixture f;
        f.store.setPhrases({{u"p1"_s, u"Kind regards"_s, 0}, {u"p2"_s, u"Talk soon"_s, 1}});
        f.store.setDictionary({u"Voviz"_s});
        LibraryWorkspace &view = f.open();
        const QStringList expected{u"Phrases  2"_s, u"Dictionary  1"_s};
        QCOMPARE(view.modePicker()->segments(), expected);
        f.chooseDictionary();
        QCOMPARE(view.modePicker()->segments(), expected);
        // A dictionary change after the switch updates the counts through dictionaryChanged.
        f.store.setDictionary({u"Voviz"_s, u"Ruved"_s});
        QCOMPARE(view.modePicker()->segments(), (QStringList{u"Phrases  2"_s, u"Dictionary  2"_s}));
    }

    void switchingModesKeepsTheTextAndAddsToTheDictionary()
    {
        LibraryFixture f;
        LibraryWorkspace &view = f.open();
        QTest::keyClicks(view.field(), u"abc"_s);
        f.chooseDictionary();
        QCOMPARE(view.mode(), LibraryWorkspace::Mode::dictionary);
        // The typed text survives the mode switch, and the add then goes to addTerm instead of
        // addPhrase.
        QCOMPARE(view.field()->text(), u"abc"_s);
        QCOMPARE(view.field()->placeholderText(), u"Name, brand, or specialist term"_s);
        QCOMPARE(view.addCard()->titleLabel()->text(), u"Add dictionary term"_s);
        QCOMPARE(view.listCard()->titleLabel()->text(), u"Dictionary"_s);
        QTest::mouseClick(view.addButton(), Qt::LeftButton);
        QCOMPARE(f.store.calls.last(), u"addTerm:abc"_s);
        QCOMPARE(view.rows().first()->detailLabel()->text(), u"Custom spelling term"_s);
    }

    void trashDeletesThatRowsItem()
    {
        LibraryFixture f;
        f.store.setPhrases({{u"p1"_s, u"Kind regards"_s, 0}, {u"p2"_s, u"Talk soon"_s, 1}});
        // A refresh publishes terms as read: the same term twice is two rows.
        f.store.setDictionary({u"Voviz"_s, u"Voviz"_s, u"Ruved"_s});
        LibraryWorkspace &view = f.open();
        QTest::mouseClick(view.rows()[1]->deleteButton(), Qt::LeftButton);
        // Rows[1] is the second phrase, so the delete is sent for the phrase with id p2.
        QCOMPARE(f.store.calls.last(), u"deletePhrase:p2"_s);
        // QTRY because the row list changes only after the deletion is published.
        QTRY_COMPARE(view.rows().size(), 1);
        f.chooseDictionary();
        QCOMPARE(view.rows().size(), 3);
        QTest::mouseClick(view.rows()[2]->deleteButton(), Qt::LeftButton);
        // Rows 0 and 1 are the two equal terms, so rows[2] is the third term.
        QCOMPARE(f.store.calls.last(), u"deleteTerm:Ruved"_s);
    }

    void aFailedDeleteKeepsTheRowAndShowsWhy()
    {
        LibraryFixture f;
        f.store.setPhrases({{u"p1"_s, u"Kind regards"_s, 0}});
        f.store.hold(true);
        LibraryWorkspace &view = f.open();
        // With calls held, the first settle answers the refresh from the first show, so the delete
        // below is the next pending call.
        f.store.settleNext(); // the refresh on appear
        QTest::mouseClick(view.rows()[0]->deleteButton(), Qt::LeftButton);
        // Answering the delete with a message fails it. The row stays and the banner gives the
        // reason.
        f.store.settleNext(u"The network connection was lost."_s);
        QTRY_VERIFY(view.errorBanner()->isVisible());
        QCOMPARE(view.errorBanner()->message(), (FormMessage{u"The network connection was lost."_s, true}));
        QCOMPARE(view.rows().size(), 1);
        saveGrab(grab(view), u"library-error"_s);
    }

    void aFailedAddGivesTheTypedTextBack()
    {
        LibraryFixture f;
        // Every add now fails with this message, so the typed text must come back into the field.
        f.store.failAddsWith(u"You're offline."_s);
        LibraryWorkspace &view = f.open();
        QTest::keyClicks(view.field(), u"Best wishes"_s);
        QTest::keyClick(view.field(), Qt::Key_Return);
        QCOMPARE(f.store.calls.last(), u"addPhrase:Best wishes"_s);
        QCOMPARE(view.field()->text(), u"Best wishes"_s);
        QVERIFY(view.errorBanner()->isVisible());
        QVERIFY(view.rows().isEmpty());
    }

    void anotherFailureNeverPutsBackAnAddThatChangedNothing()
    {
        LibraryFixture f;
        f.store.setDictionary({u"Voviz"_s});
        LibraryWorkspace &view = f.open();
        f.chooseDictionary();
        // Already there: the add saves nothing and publishes nothing.
        QTest::keyClicks(view.field(), u"voviz"_s);
        QTest::keyClick(view.field(), Qt::Key_Return);
        // The field is empty after Return, and since nothing was published the pending text is
        // still held.
        QCOMPARE(view.field()->text(), QString());
        f.store.setErrorMessage(u"Firestore request failed."_s);
        // An unrelated store error shows in the banner, but it is not an addFailed for this text,
        // so the field stays empty.
        QVERIFY(view.errorBanner()->isVisible());
        QCOMPARE(view.field()->text(), QString());
    }

    void refreshAsksTheStoreAgain()
    {
        LibraryFixture f;
        LibraryWorkspace &view = f.open();
        QTest::mouseClick(view.header()->button(), Qt::LeftButton);
        // Two calls: one from the first show and one from the header's button.
        QCOMPARE(f.store.calls.count(u"refreshLibrary"_s), 2);
    }

    void aFullLibrary()
    {
        LibraryFixture f;
        f.store.setPhrases({{u"p1"_s,
                             u"Kind regards, and thank you again for taking the time to walk me through the "
                             "whole proposal yesterday afternoon"_s,
                             14},
                            {u"p2"_s, u"Talk soon"_s, 1},
                            {u"p3"_s, u"Please find the signed agreement attached."_s, 0}});
        f.store.setDictionary({u"Voviz"_s, u"Ruved"_s});
        LibraryWorkspace &view = f.open();
        saveGrab(grab(view), u"library"_s);
        f.chooseDictionary();
        // Screenshots of both modes over the same store.
        saveGrab(grab(view), u"library-dictionary"_s);
        QCOMPARE(view.rows().size(), 2);
    }
};

TAVI_SCREEN_TEST_MAIN(TestLibraryWorkspace)
#include "tst_library_workspace.moc"
