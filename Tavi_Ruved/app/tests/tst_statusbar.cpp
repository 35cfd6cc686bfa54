/*
 * Qt Test cases for the status bar menu, built on a ShellRig with
 * StatusBarController::Tray::never. They check the order, titles and shortcuts of the entries and
 * that the first entry shows Start or Stop Dictation as the dictation phase changes. They also
 * check that this entry starts and finishes a recording and that every other entry reaches its
 * fake target. StatusBarRig builds the controller only after make(), so statusBarDependencies()
 * draws on the prepared rig.
 */
#include "ShellRig.h"

#include <QAction>
#include <QMenu>
#include <QTest>

using namespace tavi;
using namespace tavi::testing;

class TestStatusBar : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void theMenuHasItsEntriesInOrder();
    void theFirstEntryFollowsThePhase_data();
    void theFirstEntryFollowsThePhase();
    void stopDictationFinishesTheRecording();
    void entriesReachTheirTargets();
};

namespace {

struct StatusBarRig : ShellRig {
    std::unique_ptr<StatusBarController> statusBar;
    StatusBarRig()
    {
        make();
        statusBar = std::make_unique<StatusBarController>(statusBarDependencies(), StatusBarController::Tray::never);
    }
    // Returns the first action with exactly this text, or null; callers use the result without
    // checking it.
    QAction *entry(const QString &title) const
    {
        for (QAction *action : statusBar->menu()->actions()) {
            if (action->text() == title)
                return action;
        }
        return nullptr;
    }
};

} // namespace

void TestStatusBar::theMenuHasItsEntriesInOrder()
{
    StatusBarRig rig;
    QStringList titles;
    for (QAction *action : rig.statusBar->menu()->actions()) {
        // Separators are recorded as "---" so the order of groups can be compared too.
        titles.append(action->isSeparator() ? u"---"_s : action->text());
        // Every entry, separators included, must be enabled and visible.
        QVERIFY(action->isEnabled());
        QVERIFY(action->isVisible());
    }
    // Three full stops, not an ellipsis character.
    const QStringList expected{
        u"Start Dictation"_s,      u"---"_s, u"Settings..."_s,          u"Enable Accessibility..."_s,
        u"Enable Microphone..."_s, u"---"_s, u"Check for Updates..."_s, u"---"_s,
        u"Quit Tavi Voviz"_s};
    QCOMPARE(titles, expected);
    QCOMPARE(rig.entry(u"Settings..."_s)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    QCOMPARE(rig.entry(u"Quit Tavi Voviz"_s)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    // The toggle item is the menu's first action.
    QCOMPARE(rig.statusBar->toggleItem(), rig.statusBar->menu()->actions().first());
}

void TestStatusBar::theFirstEntryFollowsThePhase_data()
{
    // Every phase other than recording offers a start.
    QTest::addColumn<DictationPhase>("after");
    QTest::newRow("back to idle offers a start") << DictationPhase::idle();
    QTest::newRow("transcribing offers a start") << DictationPhase::transcribing();
    QTest::newRow("cleaning up offers a start") << DictationPhase::cleaning();
    QTest::newRow("inserting offers a start") << DictationPhase::inserting();
    QTest::newRow("a saved note offers a start") << DictationPhase::success(u"Saved note"_s);
    QTest::newRow("a failure offers a start") << DictationPhase::failed(u"x"_s);
}

void TestStatusBar::theFirstEntryFollowsThePhase()
{
    QFETCH(DictationPhase, after);
    StatusBarRig rig;
    QAction *toggle = rig.statusBar->toggleItem();
    rig.controller->setPhase(DictationPhase::recording());
    // Emitted by hand, as opening the menu would; after that the entry reads Stop while recording.
    Q_EMIT rig.statusBar->menu()->aboutToShow();
    QCOMPARE(toggle->text(), u"Stop Dictation"_s);
    rig.controller->setPhase(after);
    // Without waiting for the menu to open: some tray hosts never announce it.
    QCOMPARE(toggle->text(), u"Start Dictation"_s);
}

void TestStatusBar::stopDictationFinishesTheRecording()
{
    StatusBarRig rig;
    // Signed in first so triggering the toggle can start a recording.
    rig.signInQuietly();
    rig.statusBar->toggleItem()->trigger();
    // Waits for the phase because the start may not finish within trigger().
    QTRY_COMPARE(rig.controller->phase(), DictationPhase::recording());
    // The first call the controller records must be runDictationStart.
    QCOMPARE(rig.controller->calls.value(0), u"runDictationStart"_s);
    rig.recorderRuns();
    Q_EMIT rig.statusBar->menu()->aboutToShow();
    QCOMPARE(rig.statusBar->toggleItem()->text(), u"Stop Dictation"_s);
    rig.statusBar->toggleItem()->trigger();
    // The second trigger, made while recording, must lead to finishAndInsert.
    QTRY_VERIFY(rig.controller->calls.contains(u"finishAndInsert"_s));
    Q_EMIT rig.statusBar->menu()->aboutToShow();
    QCOMPARE(rig.statusBar->toggleItem()->text(), u"Start Dictation"_s);
}

void TestStatusBar::entriesReachTheirTargets()
{
    StatusBarRig rig;
    rig.entry(u"Settings..."_s)->trigger();
    rig.entry(u"Settings..."_s)->trigger();
    // Two triggers must show the main window twice.
    QCOMPARE(rig.mainWindow.showCount, 2);

    // Both permission entries do something the user sees, whatever the state: an
    // explanation of pasting, the sound settings.
    for (bool granted : {true, false}) {
        rig.accessibility.setTrusted(granted);
        rig.microphone.setGranted(granted);
        const int explained = rig.accessibility.explainCount();
        const int opened = rig.microphone.openSettingsCount();
        rig.entry(u"Enable Accessibility..."_s)->trigger();
        QCOMPARE(rig.accessibility.explainCount(), explained + 1);
        rig.entry(u"Enable Microphone..."_s)->trigger();
        QCOMPARE(rig.microphone.openSettingsCount(), opened + 1);
        // Triggering either entry leaves the microphone state as the fake set it.
        QCOMPARE(rig.permissions.microphoneGranted(), granted);
    }

    rig.entry(u"Check for Updates..."_s)->trigger();
    QVERIFY(rig.updates.hasStarted());
    // The update check starts, and its driver ends up showing exactly one message.
    QTRY_COMPARE(rig.updateDriver.shown, QStringList{u"no source"_s});

    QCOMPARE(rig.quitCount, 0);
    rig.entry(u"Quit Tavi Voviz"_s)->trigger();
    // Quit is counted once, only when its entry is triggered.
    QCOMPARE(rig.quitCount, 1);
}

QTEST_MAIN(TestStatusBar)
#include "tst_statusbar.moc"
