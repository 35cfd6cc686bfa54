/*
 * Plays timed modifier changes into a ChordRecognizer driven by a ManualClock. It checks at which
 * clock times a poll reports a press. From the rows, a chord presses 120 ms after it is fully
 * held, and only once per hold. Adding or dropping other modifiers does not count as a fresh
 * press.
 */
#include "platform/desktop/HotKeyChord.h"
#include "platform/desktop/x11/ChordRecognizer.h"
#include "testing/ManualClock.h"

#include <QTest>

using namespace tavi::desktop;
using namespace std::chrono_literals;

namespace {

constexpr quint32 command = HotKeyChord::commandModifier;
constexpr quint32 shift = HotKeyChord::shiftModifier;
constexpr quint32 option = HotKeyChord::optionModifier;

// The user's modifier keys over time: at `atMs` the held modifiers become `mask`.
struct Change {
    // Milliseconds from the clock's start, which is where deadlines are measured from too.
    int atMs;
    quint32 mask;
};

} // namespace

// Needed for QList<Change> to travel through the data table and QFETCH.
Q_DECLARE_METATYPE(QList<Change>)

class TestChordRecognizer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void presses_data()
    {
        QTest::addColumn<quint32>("chord");
        QTest::addColumn<quint32>("heldAtRegistration");
        QTest::addColumn<QList<Change>>("changes");
        QTest::addColumn<QList<int>>("pressesAtMs");

        QTest::newRow("Option held alone presses once, after the hold time, however long it is held")
            << option << 0u << QList<Change>{{0, option}} << QList<int>{120};
        QTest::newRow("releasing and pressing it again presses again")
            << option << 0u << QList<Change>{{0, option}, {500, 0}, {600, option}} << QList<int>{120, 720};
        QTest::newRow("released before the hold time presses nothing")
            << option << 0u << QList<Change>{{0, option}, {100, 0}} << QList<int>{};
        QTest::newRow("Option then Command within the hold time presses nothing")
            << option << 0u << QList<Change>{{0, option}, {100, option | command}} << QList<int>{};
        QTest::newRow("coming back down from Option+Command to Option presses nothing")
            << option << 0u << QList<Change>{{0, option}, {100, option | command}, {300, option}} << QList<int>{};
        QTest::newRow("Command held first and then let go of does not press")
            << option << 0u << QList<Change>{{0, command}, {50, option | command}, {100, option}} << QList<int>{};
        QTest::newRow("after a press, adding and dropping another modifier does not press again")
            << option << 0u << QList<Change>{{0, option}, {300, option | command}, {400, option}} << QList<int>{120};
        QTest::newRow("but letting go of the chord and pressing it again does")
            << option << 0u
            << QList<Change>{{0, option}, {300, option | command}, {400, option}, {500, 0}, {600, option}}
            << QList<int>{120, 720};
        // Option is already down when the recognizer is built, so only the press at 300 counts,
        // due at 420.
        QTest::newRow("a chord held at registration presses only once pressed anew")
            << option << option << QList<Change>{{200, 0}, {300, option}} << QList<int>{420};
        // The hold time runs from 30, when Shift joins Command, so the press is at 150 rather than
        // 120.
        QTest::newRow("a two-modifier chord counts from the moment both are held")
            << (command | shift) << 0u << QList<Change>{{0, command}, {30, command | shift}} << QList<int>{150};
        QTest::newRow("a two-modifier chord does not press for one of them alone")
            << (command | shift) << 0u << QList<Change>{{0, command}, {500, 0}} << QList<int>{};
        QTest::newRow("releasing one of two chord modifiers and pressing it again presses again")
            << (command | shift) << 0u << QList<Change>{{0, command | shift}, {300, command}, {400, command | shift}}
            << QList<int>{120, 520};
    }

    void presses()
    {
        QFETCH(quint32, chord);
        QFETCH(quint32, heldAtRegistration);
        QFETCH(QList<Change>, changes);
        QFETCH(QList<int>, pressesAtMs);
        tavi::testing::ManualClock clock;
        ChordRecognizer recognizer(chord, heldAtRegistration, clock.source());
        QList<int> presses;

        // Plays the changes, polling whenever a deadline comes due before the next one,
        // as the backend's timer would.
        const auto runUntil = [&](std::chrono::milliseconds end) {
            while (const auto deadline = recognizer.deadline()) {
                if (*deadline > end)
                    break;
                clock.set(*deadline);
                if (recognizer.poll())
                    presses.append(int(clock.now().count()));
            }
            clock.set(end);
        };
        for (const Change &change : changes) {
            runUntil(std::chrono::milliseconds(change.atMs));
            recognizer.modifiersChanged(change.mask);
        }
        // Five seconds is past every deadline the rows can set, so no pending press is left
        // unplayed.
        runUntil(5s);

        QCOMPARE(presses, pressesAtMs);
    }

    void aPollBeforeTheDeadlineDoesNotPress()
    {
        tavi::testing::ManualClock clock;
        ChordRecognizer recognizer(option, 0, clock.source());

        // modifiersChanged returns the deadline the caller's timer should wait for: 120 ms from
        // the clock's zero.
        QCOMPARE(recognizer.modifiersChanged(option), std::optional(120ms));
        clock.set(119ms);
        QVERIFY(!recognizer.poll());
        clock.set(120ms);
        QVERIFY(recognizer.poll());
        QVERIFY(recognizer.isChordDown());
        // A chord that has pressed stays down without pressing again.
        QVERIFY(!recognizer.poll());
    }
};

QTEST_GUILESS_MAIN(TestChordRecognizer)
#include "tst_chordrecognizer.moc"
