#include "platform/desktop/GlobalHotKey.h"
#include "platform/desktop/fake/FakeGlobalHotKeyBackend.h"

#include <QSignalSpy>
#include <QTest>

using namespace tavi::desktop;
using namespace Qt::StringLiterals;

namespace {
constexpr HotKeyChord commandShiftSpace{49, HotKeyChord::commandModifier | HotKeyChord::shiftModifier};
constexpr HotKeyChord optionSpace{49, HotKeyChord::optionModifier};
constexpr HotKeyChord optionAlone{HotKeyChord::modifierOnlyKeyCode, HotKeyChord::optionModifier};
} // namespace

class TestGlobalHotKey : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void registeringTheSameChordTwiceKeepsOneClaim()
    {
        FakeGlobalHotKeyBackend backend;
        GlobalHotKey hotKey(backend, 1);
        QSignalSpy presses(&hotKey, &GlobalHotKey::pressed);

        hotKey.registerHotKey(commandShiftSpace);
        hotKey.registerHotKey(commandShiftSpace);

        QCOMPARE(backend.claimCount(commandShiftSpace), 1);
        QCOMPARE(backend.press(commandShiftSpace), 1);
        QCOMPARE(presses.size(), 1);
    }

    void reRegisteringReleasesTheOldChord()
    {
        FakeGlobalHotKeyBackend backend;
        GlobalHotKey hotKey(backend, 1);
        QSignalSpy presses(&hotKey, &GlobalHotKey::pressed);

        hotKey.registerHotKey(commandShiftSpace);
        hotKey.registerHotKey(optionAlone);

        QCOMPARE(backend.claimCount(commandShiftSpace), 0);
        QCOMPARE(backend.press(commandShiftSpace), 0);
        QCOMPARE(backend.press(optionAlone), 1);
        QCOMPARE(presses.size(), 1);
    }

    void reRegisteringGrabsTheNewChordBeforeReleasingTheOld_data()
    {
        QTest::addColumn<HotKeyChord>("first");
        QTest::addColumn<HotKeyChord>("second");
        QTest::addColumn<QStringList>("grabLog");
        QTest::newRow("the same chord keeps its grab throughout")
            << commandShiftSpace << commandShiftSpace << QStringList{u"grab 49:768"_s};
        QTest::newRow("a changed chord is grabbed before the old one goes")
            << commandShiftSpace << optionSpace << QStringList{u"grab 49:768"_s, u"grab 49:2048"_s, u"ungrab 49:768"_s};
    }

    void reRegisteringGrabsTheNewChordBeforeReleasingTheOld()
    {
        QFETCH(HotKeyChord, first);
        QFETCH(HotKeyChord, second);
        QFETCH(QStringList, grabLog);
        FakeGlobalHotKeyBackend backend;
        GlobalHotKey hotKey(backend, 1);

        hotKey.registerHotKey(first);
        hotKey.registerHotKey(second);

        QCOMPARE(backend.grabLog(), grabLog);
    }

    void releasingOneOfTwoClaimsOnAChordKeepsTheOther()
    {
        FakeGlobalHotKeyBackend backend;
        GlobalHotKey dictation(backend, 1);
        GlobalHotKey instruction(backend, 2);
        QSignalSpy dictationPresses(&dictation, &GlobalHotKey::pressed);
        QSignalSpy instructionPresses(&instruction, &GlobalHotKey::pressed);
        dictation.registerHotKey(optionSpace);
        instruction.registerHotKey(optionSpace);

        backend.press(optionSpace);
        dictation.unregister();
        backend.press(optionSpace);

        QCOMPARE(dictationPresses.size(), 1);
        QCOMPARE(instructionPresses.size(), 2);
        QCOMPARE(backend.claimCount(optionSpace), 1);
        QVERIFY(instruction.isActive());
    }

    void pressesSurviveUnregisterAndRegister()
    {
        FakeGlobalHotKeyBackend backend;
        GlobalHotKey hotKey(backend, 1);
        QSignalSpy presses(&hotKey, &GlobalHotKey::pressed);
        QSignalSpy activeChanges(&hotKey, &GlobalHotKey::activeChanged);

        hotKey.unregister(); // nothing registered yet: no effect
        hotKey.registerHotKey(optionSpace);
        hotKey.unregister();
        backend.press(optionSpace);
        hotKey.registerHotKey(optionSpace);
        backend.press(optionSpace);

        QCOMPARE(presses.size(), 1);
        QCOMPARE(activeChanges.size(), 3);
        QCOMPARE(backend.registrationCount(), 2);
    }

    void aRefusedChordIsInactiveAndSilentUntilGivenBack()
    {
        FakeGlobalHotKeyBackend backend;
        backend.setRefused(commandShiftSpace, true);
        GlobalHotKey hotKey(backend, 1);
        QSignalSpy presses(&hotKey, &GlobalHotKey::pressed);
        QSignalSpy activeChanges(&hotKey, &GlobalHotKey::activeChanged);

        hotKey.registerHotKey(commandShiftSpace);
        QVERIFY(hotKey.isRegistered());
        QVERIFY(!hotKey.isActive());
        QCOMPARE(backend.press(commandShiftSpace), 0);

        backend.setRefused(commandShiftSpace, false);
        QVERIFY(hotKey.isActive());
        QCOMPARE(activeChanges.size(), 1);
        QCOMPARE(activeChanges.first().first().toBool(), true);
        backend.press(commandShiftSpace);
        QCOMPARE(presses.size(), 1);
    }

    void aHandlerThatReRegistersDuringAPressIsSafe()
    {
        FakeGlobalHotKeyBackend backend;
        GlobalHotKey hotKey(backend, 1);
        int presses = 0;
        connect(&hotKey, &GlobalHotKey::pressed, &hotKey, [&] {
            ++presses;
            hotKey.registerHotKey(optionSpace);
        });
        hotKey.registerHotKey(optionSpace);

        backend.press(optionSpace);

        QCOMPARE(presses, 1);
        QCOMPARE(backend.claimCount(optionSpace), 1);
    }

    void aClaimMayOutliveItsBackend()
    {
        auto backend = std::make_unique<FakeGlobalHotKeyBackend>();
        GlobalHotKey hotKey(*backend, 1);
        hotKey.registerHotKey(optionSpace);

        backend.reset();

        QVERIFY(!hotKey.isActive());
        // Destroying hotKey here must not touch the gone backend.
    }

    void carbonModifiers_data()
    {
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<quint32>("mask");
        QTest::newRow("Ctrl+Shift is the default Command+Shift")
            << Qt::KeyboardModifiers(Qt::ControlModifier | Qt::ShiftModifier) << quint32(768);
        QTest::newRow("Alt is Option") << Qt::KeyboardModifiers(Qt::AltModifier) << quint32(2048);
        QTest::newRow("Super (Meta) is Control") << Qt::KeyboardModifiers(Qt::MetaModifier) << quint32(4096);
        QTest::newRow("the keypad flag is ignored")
            << Qt::KeyboardModifiers(Qt::KeypadModifier | Qt::AltModifier) << quint32(2048);
    }

    void carbonModifiers()
    {
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(quint32, mask);
        QCOMPARE(GlobalHotKey::carbonModifiers(modifiers), mask);
    }
};

QTEST_GUILESS_MAIN(TestGlobalHotKey)
#include "tst_globalhotkey.moc"
