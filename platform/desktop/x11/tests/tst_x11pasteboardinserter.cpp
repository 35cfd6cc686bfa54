/*
 * Drives X11PasteboardInserter against real X clients on the display: a helper that owns the
 * user's clipboard, a paste target that logs each keystroke it gets and each text it fetches, and
 * sometimes a clipboard manager. Each test places text through paste() or a progressive session.
 * It then reads the target's KEY and FETCHED lines to check which chord arrived and which texts
 * were fetched, in what order and how often, and whether the user's text and image return
 * afterwards. initTestCase opens one connection for the whole run, and init gives each test a
 * fresh settings store and an empty message list.
 */
#include "platform/core/SettingsStore.h"
#include "platform/desktop/fake/FakeAccessibilityTrust.h"
#include "platform/desktop/fake/FakePasteboard.h"
#include "platform/desktop/x11/X11AccessibilityTrust.h"
#include "platform/desktop/x11/X11Connection.h"
#include "platform/desktop/x11/X11PasteKeystroke.h"
#include "platform/desktop/x11/X11Pasteboard.h"
#include "platform/desktop/x11/X11PasteboardInserter.h"
#include "testing/CoroTest.h"
#include "testing/LogCapture.h"
#include "testing/Wait.h"
#include "testing/x11/PrivateXServer.h"
#include "testing/x11/X11TestClient.h"

#include <QClipboard>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <X11/keysym.h>

using namespace tavi::desktop;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using tavi::testing::LogCapture;
using tavi::testing::PrivateXServer;
using tavi::testing::runTask;
using tavi::testing::waitUntil;
using tavi::testing::X11TestClient;

namespace {

// What the user's clipboard holds before each paste; restored clipboards are compared with it byte
// for byte, both through Qt and through a separate X client.
const QByteArray usersText = "the user's own text";
// A second, larger format next to the text, so a restore must bring back more than text; it is
// only compared as bytes and is never decoded.
const QByteArray usersImage = QByteArray(3000, 'i') + "not really a PNG";

// An inserter on the test's X server, trusted as the session is X11 with XTEST.
struct Fixture {
    // The trust gets an empty message handler because these tests expect no reason to be shown;
    // timings default to the inserter's own, so a test overrides only the delay it needs.
    Fixture(X11Connection *connection, tavi::SettingsStore *settings,
            X11PasteboardInserter::Timings timings = X11PasteboardInserter::defaultTimings())
        : trust(connection, {}),
          inserter(pasteboard, trust, connection, settings, timings)
    {
    }

    // Declared before trust and inserter because members are built in declaration order and the
    // inserter is handed both of them.
    X11Pasteboard pasteboard;
    X11AccessibilityTrust trust;
    X11PasteboardInserter inserter;
};

} // namespace

class TestX11PasteboardInserter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Every test except the private-server one builds its inserter on this shared connection,
        // so a display without XTEST fails the whole run here.
        m_connection = X11Connection::open();
        QVERIFY2(m_connection && m_connection->hasXTest(), "needs an X display with XTEST");
        QVERIFY(m_files.isValid());
    }

    void init()
    {
        // Each test gets a new store on settings.conf in the shared temporary directory, and the
        // messages collected from the trust are cleared so each test counts only its own.
        m_settings = std::make_unique<tavi::SettingsStore>(m_files.filePath(u"settings.conf"_s));
        m_messages.clear();
    }

    void aSlowTargetGetsTheTextAndTheUsersClipboardComesBack_data()
    {
        QTest::addColumn<int>("fetchDelayMs");
        QTest::newRow("a target fetching after 10 ms") << 10;
        QTest::newRow("a target fetching after 60 ms") << 60;
        QTest::newRow("a target fetching after 150 ms") << 150;
        QTest::newRow("a target fetching after 400 ms") << 400;
        // The row name puts 2000 ms past the fixed restore delay; the test still expects the
        // target to fetch the dictated text exactly once, not the user's restored text.
        QTest::newRow("a target fetching after 2000 ms, past the fixed restore delay") << 2000;
    }

    void aSlowTargetGetsTheTextAndTheUsersClipboardComesBack()
    {
        QFETCH(int, fetchDelayMs);
        X11TestClient owner;
        QVERIFY(startUsersClipboard(owner));
        X11TestClient target;
        QVERIFY(target.start(X11TestClient::pasteTargetProgram(), {u"--delay-ms"_s, QString::number(fetchDelayMs)}));
        Fixture f(m_connection.get(), m_settings.get());

        // runTask drives the coroutine to its end, and an empty optional means no error; the
        // accented and check-mark characters must reach the target unchanged.
        QCOMPARE(runTask(f.inserter.paste(u"Dictated text, ünïcode ✓"_s, AfterPaste::restoreClipboard)), std::nullopt);

        QVERIFY(target.waitForLines(u"FETCHED"_s, 1));
        QCOMPARE(target.fetchedTexts(), QStringList{u"Dictated text, ünïcode ✓"_s});
        QCOMPARE(target.lines(u"KEY"_s), QStringList{u"ctrl+v"_s});
        // The restore happens asynchronously, so the test polls for up to 3 s until Qt sees the
        // user's text, then reads both formats through a separate client.
        QVERIFY(waitUntil([&] { return f.pasteboard.text() == QString::fromUtf8(usersText); }, 3s));
        QCOMPARE(X11TestClient::readClipboard(u"UTF8_STRING"_s), usersText);
        QCOMPARE(X11TestClient::readClipboard(u"image/png"_s), usersImage);
        // Checked again after the restore, so a second fetch by the target, such as one of the
        // restored text, would show up as a count of 2.
        QCOMPARE(target.fetchedTexts().size(), 1);
    }

    void twoFetchesServedInOnePassFinishThePasteOnce()
    {
        // A clipboard manager and the target, or one request for several formats: the
        // clipboard reports both fetches in one pass of the event loop.
        FakePasteboard pasteboard;
        X11AccessibilityTrust trust(m_connection.get(), {});
        X11PasteboardInserter inserter(pasteboard, trust, m_connection.get(), m_settings.get());
        // Queued with zero delay, so it runs inside runTask's event loop after paste has started,
        // and both fetches are reported in that one callback.
        QTimer::singleShot(0, &pasteboard, [&] {
            QVERIFY(pasteboard.fetch());
            QVERIFY(pasteboard.fetch());
        });

        // keepClipboard, so no restore is scheduled to interfere with the fetch counting.
        QCOMPARE(runTask(inserter.paste(u"fetched twice"_s, AfterPaste::keepClipboard)), std::nullopt);
        // The second report finds nobody waiting, and must not reach the finished wait.
        QCoreApplication::processEvents();
        // A third fetch after the paste must reach nobody either; placedTexts holding a single
        // entry shows the text was placed only once.
        QVERIFY(pasteboard.fetch());
        QCoreApplication::processEvents();
        QCOMPARE(pasteboard.placedTexts(), QStringList{u"fetched twice"_s});
    }

    void aPasteThatFailsWhileAnEarlierRestoreWaitsStillBringsBackTheUsersClipboard()
    {
        // A separate X server the test can stop, so the inserter's connection dies while the first
        // paste's 2 s restore is still pending.
        PrivateXServer desktop;
        QVERIFY(desktop.start());
        auto connection = X11Connection::open(desktop.displayName());
        QVERIFY(connection && connection->hasXTest());
        FakePasteboard pasteboard;
        pasteboard.copyTextFromElsewhere(u"the user's own text"_s);
        const PasteboardSnapshot users = pasteboard.contents();
        FakeAccessibilityTrust trust;
        X11PasteboardInserter::Timings timings = X11PasteboardInserter::defaultTimings();
        // Long enough for the desktop to go away before the first restore is due.
        timings.restoreDelay = 2s;
        X11PasteboardInserter inserter(pasteboard, trust, connection.get(), m_settings.get(), timings);
        // Reports the single fetch the first paste waits for, since no client runs on the private
        // server.
        QTimer::singleShot(0, &pasteboard, [&] { QVERIFY(pasteboard.fetch()); });
        QCOMPARE(runTask(inserter.paste(u"first"_s, AfterPaste::restoreClipboard)), std::nullopt);

        // The keystroke can no longer be posted: the second paste fails before it
        // places anything, having taken over the first one's restore.
        desktop.stop();
        QVERIFY(waitUntil([&] { return !connection->isConnected(); }));
        // The first paste's text is still placed, so its restore has not run yet.
        QCOMPARE(pasteboard.text(), u"first"_s);
        QCOMPARE(runTask(inserter.paste(u"second"_s, AfterPaste::restoreClipboard)),
                 PasteboardInserterError::couldNotPostPaste);

        // Up to 10 s, which covers the 2 s restore delay: the user's snapshot must come back even
        // though the paste that took over the restore failed, and placedTexts shows that the
        // failed paste placed nothing.
        QVERIFY(waitUntil([&] { return pasteboard.contents() == users; }, 10s));
        QCOMPARE(pasteboard.placedTexts(), QStringList{u"first"_s});
    }

    void aCopyMadeBeforeTheRestoreSurvives()
    {
        X11TestClient owner;
        QVERIFY(startUsersClipboard(owner));
        X11TestClient target;
        QVERIFY(target.start(X11TestClient::pasteTargetProgram(), {u"--delay-ms"_s, u"10"_s}));
        X11PasteboardInserter::Timings timings = X11PasteboardInserter::defaultTimings();
        // Long enough for the copy below, the start of a program included, to come first.
        timings.restoreDelay = 3s;
        Fixture f(m_connection.get(), m_settings.get(), timings);
        LogCapture log;
        QCOMPARE(runTask(f.inserter.paste(u"dictated"_s, AfterPaste::restoreClipboard)), std::nullopt);

        // Another owner copies during the 3 s delay, so the clipboard is no longer the one the
        // paste placed when the restore comes due.
        X11TestClient laterCopy;
        QVERIFY(laterCopy.start(X11TestClient::clipboardOwnerProgram(),
                                {u"--text"_s, u"UTF8_STRING"_s, u"copied meanwhile"_s}));
        // ignoreMessage also fails the test if this info line is never logged.
        QTest::ignoreMessage(QtInfoMsg, "paste_restore_skipped reason=clipboard_changed");
        QVERIFY(log.waitFor(u"paste_restore_skipped reason=clipboard_changed"_s, 10s));

        // The later owner must still hold the selection, which shows the restore did not take it
        // back.
        QVERIFY(!laterCopy.hasLost());
        QCOMPARE(X11TestClient::readClipboard(u"UTF8_STRING"_s), QByteArray("copied meanwhile"));
    }

    void aCopyMadeWhileOurEventLoopWasBusyDoesNotStopThePaste()
    {
        X11TestClient owner;
        QVERIFY(startUsersClipboard(owner));
        X11TestClient target;
        QVERIFY(target.start(X11TestClient::pasteTargetProgram(), {u"--delay-ms"_s, u"10"_s}));
        Fixture f(m_connection.get(), m_settings.get());

        // Another program copies while this process does not get back to its event loop,
        // so Qt has not heard of the copy when the paste begins.
        QProcess copier;
        copier.start(X11TestClient::clipboardOwnerProgram(), {u"--text"_s, u"UTF8_STRING"_s, u"copied while busy"_s});
        QVERIFY(copier.waitForStarted());
        QByteArray said;
        // These blocking reads keep this thread out of the event loop until the copier prints
        // READY, so Qt has not processed the new owner when the paste starts.
        while (!said.contains("READY\n") && copier.waitForReadyRead(5000))
            said += copier.readAllStandardOutput();
        QVERIFY(said.contains("READY\n"));
        // Kills the copier however the test ends, so no stray owner carries over into later tests.
        const auto stopCopier = qScopeGuard([&] {
            copier.kill();
            copier.waitForFinished();
        });

        // Any warning that Qt could not take the X11 selection fails the test, because the paste
        // must still become the owner despite the copy it never saw.
        QTest::failOnWarning(QRegularExpression(u"Cannot set X11 selection owner"_s));
        QCOMPARE(runTask(f.inserter.paste(u"dictated while busy"_s, AfterPaste::restoreClipboard)), std::nullopt);
        QVERIFY(target.waitForLines(u"FETCHED"_s, 1));
        QCOMPARE(target.fetchedTexts(), QStringList{u"dictated while busy"_s});
        // What comes back is what the user had last: the copy made while we were busy.
        QVERIFY(waitUntil([&] { return f.pasteboard.text() == u"copied while busy"_s; }, 3s));
    }

    void aTargetThatNeverFetchesIsAFailedPaste()
    {
        X11TestClient owner;
        QVERIFY(startUsersClipboard(owner));
        X11TestClient target;
        QVERIFY(target.start(X11TestClient::pasteTargetProgram(), {u"--never-fetch"_s}));
        X11PasteboardInserter::Timings timings = X11PasteboardInserter::defaultTimings();
        // 500 ms is also the waited_ms value the expected log line below carries.
        timings.fetchWaitCap = 500ms;
        Fixture f(m_connection.get(), m_settings.get(), timings);

        QTest::ignoreMessage(QtInfoMsg, "paste_failed reason=not_fetched waited_ms=500");
        QCOMPARE(runTask(f.inserter.paste(u"never fetched"_s, AfterPaste::restoreClipboard)),
                 PasteboardInserterError::pasteUnanswered);

        QVERIFY(target.waitForLines(u"KEY"_s, 1));
        QCOMPARE(target.lines(u"KEY"_s), QStringList{u"ctrl+v"_s});
        // The dictated text stays on the clipboard, so the user can still paste it.
        QTest::qWait(int((X11PasteboardInserter::defaultRestoreDelay + 200ms).count()));
        QCOMPARE(f.pasteboard.text(), u"never fetched"_s);
    }

    void aTargetFrozenPastTheWaitGetsTheTextOnceWhenItWakes_data()
    {
        QTest::addColumn<bool>("progressive");
        QTest::newRow("a whole text waits on the clipboard for it") << false;
        QTest::newRow("what a streamed paste did not deliver waits on the clipboard for it") << true;
    }
    void aTargetFrozenPastTheWaitGetsTheTextOnceWhenItWakes()
    {
        QFETCH(bool, progressive);
        X11TestClient owner;
        QVERIFY(startUsersClipboard(owner));
        // It answers the keystroke long after the wait, and after the restore delays.
        X11TestClient target;
        // A 1500 ms answer against the 300 ms fetch cap, so every wait below runs out before the
        // target reacts.
        QVERIFY(target.start(X11TestClient::pasteTargetProgram(), {u"--delay-ms"_s, u"1500"_s}));
        X11PasteboardInserter::Timings timings = X11PasteboardInserter::defaultTimings();
        timings.fetchWaitCap = 300ms;
        Fixture f(m_connection.get(), m_settings.get(), timings);

        QString expected;
        if (!progressive) {
            expected = u"the whole dictation"_s;
            QCOMPARE(runTask(f.inserter.paste(expected, AfterPaste::restoreClipboard)),
                     PasteboardInserterError::pasteUnanswered);
        } else {
            expected = u"Hello world, and the rest"_s;
            auto session = f.inserter.beginProgressiveSession();
            QVERIFY(session);
            // Each update is expected to report pasteUnanswered because the target has not fetched
            // within 300 ms.
            QCOMPARE(runTask(session->update(u"Hello"_s)), PasteboardInserterError::pasteUnanswered);
            // No second keystroke: the rest joins the first chunk on the clipboard.
            QCOMPARE(runTask(session->update(u"Hello world,"_s)), PasteboardInserterError::pasteUnanswered);
            QCOMPARE(runTask(session->update(expected)), PasteboardInserterError::pasteUnanswered);
            // Nothing counts as inserted because no fetch ever confirmed a chunk.
            QCOMPARE(session->insertedText(), QString());
            session->finish();
            session.reset();
        }

        // When the target wakes it fetches once and gets the latest full text, for example "Hello
        // world, and the rest" rather than "Hello".
        QVERIFY(target.waitForLines(u"FETCHED"_s, 1));
        QCOMPARE(target.fetchedTexts(), QStringList{expected});
        QCOMPARE(target.lines(u"KEY"_s), QStringList{u"ctrl+v"_s});
        // The user's clipboard did not come back over it, before the late answer or after.
        QCOMPARE(f.pasteboard.text(), expected);
    }

    void progressiveChunksArriveInOrderAndOnce_data()
    {
        QTest::addColumn<QStringList>("updates");
        QTest::addColumn<QStringList>("fetched");

        // Each update pastes only what extends the text already pasted: "Hello wor" after "Hello"
        // sends " wor", and "Hello world, how" after "Hello wor" sends "ld, how".
        QTest::newRow("a growing text pastes each new part")
            << QStringList{u"Hello"_s, u"Hello wor"_s, u"Hello world, how"_s, u"Hello world, how are you?"_s}
            << QStringList{u"Hello"_s, u" wor"_s, u"ld, how"_s, u" are you?"_s};
        // "One" is shorter than the pasted "One two", so it sends nothing; "One two three" then
        // sends only " three", measured from what was pasted rather than from the revision.
        QTest::newRow("a revision of pasted text is skipped and the rest still follows")
            << QStringList{u"One two"_s, u"One"_s, u"One two three"_s} << QStringList{u"One two"_s, u" three"_s};
        // The combining acute in the second update goes out as the start of the next chunk, after
        // "cafe" was already pasted on its own.
        QTest::newRow("a chunk ending before a combining mark does not stop the rest")
            << QStringList{u"cafe"_s, u"cafe\u0301 ok"_s} << QStringList{u"cafe"_s, u"\u0301 ok"_s};
        QTest::newRow("a chunk ending inside an emoji sequence does not stop the rest")
            << QStringList{u"👩"_s, u"👩\u200d💻 done"_s} << QStringList{u"👩"_s, u"\u200d💻 done"_s};
        // 0xD83D is a lone high surrogate, so the first chunk sends only "Hi " and the next update
        // sends the complete pair followed by "!".
        QTest::newRow("half a surrogate pair waits for its other half")
            << QStringList{u"Hi "_s + QChar(0xD83D), u"Hi 😀!"_s} << QStringList{u"Hi "_s, u"😀!"_s};
    }

    void progressiveChunksArriveInOrderAndOnce()
    {
        QFETCH(QStringList, updates);
        QFETCH(QStringList, fetched);
        X11TestClient owner;
        QVERIFY(startUsersClipboard(owner));
        // Slower than the pace between chunks: replacing the clipboard before the target
        // fetched would hand it the next chunk twice.
        X11TestClient target;
        QVERIFY(target.start(X11TestClient::pasteTargetProgram(), {u"--delay-ms"_s, u"60"_s}));
        Fixture f(m_connection.get(), m_settings.get());

        auto session = f.inserter.beginProgressiveSession();
        QVERIFY(session);
        // Every update must succeed; a failure fails the row at that chunk.
        for (const QString &text : updates)
            QCOMPARE(runTask(session->update(text)), std::nullopt);
        session->finish();
        session.reset();

        // Waits for one FETCHED line per expected chunk, then checks that the chunks arrived in
        // order and none repeated.
        QVERIFY(target.waitForLines(u"FETCHED"_s, int(fetched.size())));
        QCOMPARE(target.fetchedTexts(), fetched);
        QVERIFY(waitUntil([&] { return f.pasteboard.text() == QString::fromUtf8(usersText); }, 3s));
        QCOMPARE(X11TestClient::readClipboard(u"image/png"_s), usersImage);
        // Checked again after the restore, so a late extra fetch would still show up.
        QCOMPARE(target.fetchedTexts(), fetched);
    }

    void aSessionDroppedWhileAChunkIsOnItsWayStillBringsBackTheUsersClipboard()
    {
        X11TestClient owner;
        QVERIFY(startUsersClipboard(owner));
        X11TestClient target;
        QVERIFY(target.start(X11TestClient::pasteTargetProgram(), {u"--delay-ms"_s, u"100"_s}));
        Fixture f(m_connection.get(), m_settings.get());

        auto session = f.inserter.beginProgressiveSession();
        QVERIFY(session);
        // The update is held as a task and only driven to its end after the session has been
        // dropped.
        QCoro::Task<std::optional<PasteboardInserterError>> update = session->update(u"cancelled midway"_s);
        // A cancel: the session goes while its first chunk waits for the target.
        session.reset();

        // The update still finishes without error, the chunk still reaches the target, and the
        // restore then brings back both of the user's formats.
        QCOMPARE(runTask(std::move(update)), std::nullopt);
        QVERIFY(target.waitForLines(u"FETCHED"_s, 1));
        QCOMPARE(target.fetchedTexts(), QStringList{u"cancelled midway"_s});
        QVERIFY(waitUntil([&] { return f.pasteboard.text() == QString::fromUtf8(usersText); }, 3s));
        QCOMPARE(X11TestClient::readClipboard(u"image/png"_s), usersImage);
    }

    void aClipboardManagersFetchIsNotTakenForThePaste()
    {
        X11TestClient owner;
        QVERIFY(startUsersClipboard(owner));
        // It fetches each chunk the moment it is placed, well before the target does.
        X11TestClient manager;
        QVERIFY(manager.start(X11TestClient::clipboardManagerProgram(), {}));
        X11TestClient target;
        QVERIFY(target.start(X11TestClient::pasteTargetProgram(), {u"--delay-ms"_s, u"150"_s}));
        Fixture f(m_connection.get(), m_settings.get());

        auto session = f.inserter.beginProgressiveSession();
        QVERIFY(session);
        for (const QString &text : {u"One"_s, u"One two"_s, u"One two three"_s})
            QCOMPARE(runTask(session->update(text)), std::nullopt);
        session->finish();
        session.reset();

        const QStringList chunks{u"One"_s, u" two"_s, u" three"_s};
        QVERIFY(target.waitForLines(u"FETCHED"_s, 3));
        QCOMPARE(target.fetchedTexts(), chunks);
        // The manager did fetch "One", yet the target still got every chunk once and in order;
        // that would fail if the manager's fetch had let the next chunk replace the clipboard
        // early.
        QVERIFY(manager.fetchedTexts().contains(u"One"_s));
        QVERIFY(waitUntil([&] { return f.pasteboard.text() == QString::fromUtf8(usersText); }, 3s));
        QCOMPARE(target.fetchedTexts(), chunks);
    }

    void aPasteOnlyAClipboardManagerFetchedCountsOnceTheWaitIsOver()
    {
        // A target that reads the clipboard on an X connection of its own looks the
        // same: failing it would fail a paste that happened.
        X11TestClient manager;
        QVERIFY(manager.start(X11TestClient::clipboardManagerProgram(), {}));
        X11TestClient target;
        QVERIFY(target.start(X11TestClient::pasteTargetProgram(), {u"--never-fetch"_s}));
        X11PasteboardInserter::Timings timings = X11PasteboardInserter::defaultTimings();
        timings.fetchWaitCap = 500ms;
        Fixture f(m_connection.get(), m_settings.get(), timings);

        QTest::ignoreMessage(QtInfoMsg, "paste_fetch_unconfirmed reason=fetched_by_other_client_only");
        // Succeeds once the 500 ms wait is over even though the target never fetched, because
        // another client did.
        QCOMPARE(runTask(f.inserter.paste(u"seen by the manager"_s, AfterPaste::keepClipboard)), std::nullopt);
        QVERIFY(manager.waitForLines(u"FETCHED"_s, 1));
        QCOMPARE(manager.fetchedTexts(), QStringList{u"seen by the manager"_s});
    }

    void aTerminalGetsCtrlShiftV_data()
    {
        QTest::addColumn<QString>("instance");
        QTest::addColumn<QString>("className");
        QTest::addColumn<QStringList>("storedTerminals");
        QTest::addColumn<QString>("key");

        QTest::newRow("a terminal of the built-in list")
            << u"xterm"_s << u"XTerm"_s << QStringList{} << u"ctrl+shift+v"_s;
        QTest::newRow("an editor") << u"gedit"_s << u"Gedit"_s << QStringList{} << u"ctrl+v"_s;
        // A stored list replaces the built-in one: "xterm" is kept here, and the next row, whose
        // list lacks "xterm", expects plain ctrl+v for xterm.
        QTest::newRow("a terminal the user added to the setting, matched by class name")
            << u"myterm"_s << u"MyTerm"_s << QStringList{u"myterm"_s, u"xterm"_s} << u"ctrl+shift+v"_s;
        QTest::newRow("a terminal the user removed from the setting")
            << u"xterm"_s << u"XTerm"_s << QStringList{u"kitty"_s} << u"ctrl+v"_s;
    }

    void aTerminalGetsCtrlShiftV()
    {
        QFETCH(QString, instance);
        QFETCH(QString, className);
        QFETCH(QStringList, storedTerminals);
        QFETCH(QString, key);
        // Rows without a list leave the key alone; the first two rows expect that to mean the
        // built-in list.
        if (!storedTerminals.isEmpty())
            m_settings->setStringList(X11PasteKeystroke::terminalClassesKey, storedTerminals);
        X11TestClient target;
        // The target's window takes this instance and class name, and the row's key column depends
        // on them.
        QVERIFY(target.start(X11TestClient::pasteTargetProgram(), {u"--class"_s, instance, className}));
        Fixture f(m_connection.get(), m_settings.get());

        QCOMPARE(runTask(f.inserter.paste(u"ls -l"_s, AfterPaste::keepClipboard)), std::nullopt);

        QVERIFY(target.waitForLines(u"FETCHED"_s, 1));
        QCOMPARE(target.lines(u"KEY"_s), QStringList{key});
        QCOMPARE(target.fetchedTexts(), QStringList{u"ls -l"_s});
    }

    void modifiersTheUserStillHoldsDoNotChangeTheChord()
    {
        X11TestClient target;
        QVERIFY(target.start(X11TestClient::pasteTargetProgram(), {}));
        // A second connection presses Shift and Alt as if the user were still holding them, so the
        // chord is posted over live modifiers.
        auto keyboard = X11Connection::open();
        const QList<quint8> held{keyboard->keycodesForKeysym(XK_Shift_L).value(0),
                                 keyboard->keycodesForKeysym(XK_Alt_L).value(0)};
        for (quint8 keycode : held)
            QVERIFY(keyboard->fakeKey(keycode, true));
        QVERIFY(keyboard->sync());
        // Releases the keys however the test ends, so later tests do not run with modifiers down.
        const auto letGo = qScopeGuard([&] {
            for (quint8 keycode : held)
                keyboard->fakeKey(keycode, false);
            keyboard->sync();
        });
        Fixture f(m_connection.get(), m_settings.get());

        QCOMPARE(runTask(f.inserter.paste(u"held"_s, AfterPaste::keepClipboard)), std::nullopt);

        QVERIFY(target.waitForLines(u"FETCHED"_s, 1));
        // Still plain ctrl+v: the held Shift and Alt must not reach the target as part of the
        // chord.
        QCOMPARE(target.lines(u"KEY"_s), QStringList{u"ctrl+v"_s});
    }

    void aSecondPasteBeforeTheFirstRestoreStillBringsBackTheUsersClipboard()
    {
        X11TestClient owner;
        QVERIFY(startUsersClipboard(owner));
        X11TestClient target;
        QVERIFY(target.start(X11TestClient::pasteTargetProgram(), {u"--delay-ms"_s, u"10"_s}));
        Fixture f(m_connection.get(), m_settings.get());

        QCOMPARE(runTask(f.inserter.paste(u"first"_s, AfterPaste::restoreClipboard)), std::nullopt);
        // Starts as soon as the first paste returns, so it captures a clipboard that still holds
        // "first".
        QCOMPARE(runTask(f.inserter.paste(u"second"_s, AfterPaste::restoreClipboard)), std::nullopt);

        QVERIFY(target.waitForLines(u"FETCHED"_s, 2));
        QCOMPARE(target.fetchedTexts(), (QStringList{u"first"_s, u"second"_s}));
        // What comes back is the user's text and image, not "first", which is the clipboard the
        // second paste found.
        QVERIFY(waitUntil([&] { return f.pasteboard.text() == QString::fromUtf8(usersText); }, 3s));
        QCOMPARE(X11TestClient::readClipboard(u"image/png"_s), usersImage);
    }

    void aSessionThatPastedNothingLeavesTheClipboardAlone()
    {
        X11TestClient owner;
        QVERIFY(startUsersClipboard(owner));
        Fixture f(m_connection.get(), m_settings.get());

        auto session = f.inserter.beginProgressiveSession();
        // An empty update has nothing to paste and still succeeds.
        QCOMPARE(runTask(session->update(QString())), std::nullopt);
        session->finish();
        // Waits past the session restore delay, so any restore that was going to happen has had
        // its chance.
        QTest::qWait(int((X11PasteboardInserter::defaultSessionRestoreDelay + 200ms).count()));

        // The owner never lost the selection, so nothing was placed and nothing was restored over
        // it.
        QVERIFY(!owner.hasLost());
        QVERIFY(session->isFinished());
    }

    void withoutTrustNothingIsTouchedAndTheReasonIsShown()
    {
        X11TestClient owner;
        QVERIFY(startUsersClipboard(owner));
        X11TestClient target;
        QVERIFY(target.start(X11TestClient::pasteTargetProgram(), {}));
        X11Pasteboard pasteboard;
        // An environment that claims a Wayland session, which makes this trust refuse.
        QProcessEnvironment wayland;
        wayland.insert(u"XDG_SESSION_TYPE"_s, u"wayland"_s);
        X11AccessibilityTrust trust(
            m_connection.get(), [this](const QString &message) { m_messages.append(message); }, wayland);
        X11PasteboardInserter inserter(pasteboard, trust, m_connection.get(), m_settings.get());

        QCOMPARE(runTask(inserter.paste(u"text"_s, AfterPaste::restoreClipboard)),
                 PasteboardInserterError::accessibilityRequired);
        QVERIFY(!inserter.beginProgressiveSession());

        // One explanation per refused attempt: the paste and the session start each show it,
        // giving two copies.
        QCOMPARE(m_messages, QStringList(2, X11AccessibilityTrust::waylandExplanation));
        // Gives any stray clipboard change or keystroke time to show before the checks below.
        QTest::qWait(100);
        QVERIFY(!owner.hasLost());
        QVERIFY(target.lines(u"KEY"_s).isEmpty());
    }

private:
    // Another program's clipboard holding text and an image.
    bool startUsersClipboard(X11TestClient &owner)
    {
        // The image goes to a file because the owner program serves the image/png format from the
        // file it is given.
        QFile image(m_files.filePath(u"image.png"_s));
        if (!image.open(QIODevice::WriteOnly) || image.write(usersImage) != usersImage.size())
            return false;
        image.close();
        // The spy exists before the owner starts, so Qt's change notice cannot be missed.
        QSignalSpy changes(QGuiApplication::clipboard(), &QClipboard::dataChanged);
        if (!owner.start(X11TestClient::clipboardOwnerProgram(),
                         {u"--text"_s, u"UTF8_STRING"_s, QString::fromUtf8(usersText), u"--file"_s, u"image/png"_s,
                          image.fileName()}))
            return false;
        // Qt stamps its next clipboard offer with the time it learnt of this one.
        return waitUntil([&] { return !changes.isEmpty(); });
    }

    // Opened once in initTestCase and shared by every test's inserter.
    std::unique_ptr<X11Connection> m_connection;
    // Holds the settings file and the image file, and is removed when the test object goes.
    QTemporaryDir m_files;
    std::unique_ptr<tavi::SettingsStore> m_settings;
    // Filled by the message handler of the trust in the Wayland test.
    QStringList m_messages;
};

// With QtGui linked, QTEST_MAIN creates a QGuiApplication, which QGuiApplication::clipboard needs.
QTEST_MAIN(TestX11PasteboardInserter)
#include "tst_x11pasteboardinserter.moc"
