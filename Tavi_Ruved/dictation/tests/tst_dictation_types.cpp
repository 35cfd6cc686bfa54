/*
 * Checks the dictation value types against tables of inputs and expected outputs. HotKeyChoice is
 * tested for reading and writing stored shortcut text, for its modifier and key display texts, and
 * for its key names. ShortcutKeys is tested for turning Qt keys into the key codes that those
 * names cover. WritingTone is tested for its text form and its cleanup JSON, and DictationPhase
 * for equality and status texts. Each test slot reads the rows of its matching _data slot through
 * QFETCH, and no state is shared between slots or rows.
 */
#include "Tavi_Ruved/dictation/DictationPhase.h"
#include "Tavi_Ruved/dictation/HotKeyChoice.h"
#include "Tavi_Ruved/dictation/ShortcutKeys.h"
#include "Tavi_Ruved/dictation/WritingTone.h"

#include <QJsonDocument>
#include <QSet>
#include <QTest>

using namespace tavi;
using namespace Qt::StringLiterals;

using OptionalChoice = std::optional<HotKeyChoice>;

// Each private slot is run by QTest in turn; a slot ending in _data supplies the rows for the slot
// of the same name without the suffix.
class TestDictationTypes : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Stored text is either the numeric "key:mask" form or one of three old preset names; anything
    // else must read as no choice at all.
    void readingStoredShortcuts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<OptionalChoice>("expected");
        // A disengaged optional is the expected result for every rejected text.
        const OptionalChoice none;
        // Key 49 is Space (see keyNames) and mask 768 is the pair that displayTexts shows as
        // Ctrl+Shift.
        QTest::newRow("the numeric default reads back") << u"49:768"_s << OptionalChoice({49, 768});
        QTest::newRow("the old default's name reads as the default")
            << u"commandShiftSpace"_s << OptionalChoice({49, 768});
        QTest::newRow("the old option name reads as Alt+Space") << u"optionSpace"_s << OptionalChoice({49, 2048});
        QTest::newRow("the old control name reads as Super+Space") << u"controlSpace"_s << OptionalChoice({49, 4096});
        // Empty pieces are dropped before counting, so "49::768" leaves two pieces, while "49:"
        // below leaves only one and is refused.
        QTest::newRow("empty pieces between colons are dropped") << u"49::768"_s << OptionalChoice({49, 768});
        // 0xFFFFFFFF is the largest quint32 and, as displayTexts shows, stands for a chord that
        // has no key.
        QTest::newRow("a modifier-only chord keeps its all-ones key")
            << u"4294967295:768"_s << OptionalChoice({0xFFFFFFFFu, 768});
        QTest::newRow("three pieces are too many") << u"49:768:1"_s << none;
        QTest::newRow("a key without modifiers is too few") << u"49"_s << none;
        QTest::newRow("a missing key is too few") << u":768"_s << none;
        QTest::newRow("a trailing colon is too few") << u"49:"_s << none;
        // The mask must parse as an unsigned number, so a minus sign rejects the whole text.
        QTest::newRow("a negative mask is no number") << u"49:-1"_s << none;
        // 4294967296 is one past the quint32 maximum, so the parse must fail rather than wrap to
        // 0.
        QTest::newRow("a key past 32 bits does not fit") << u"4294967296:0"_s << none;
        QTest::newRow("letters are no number") << u"x:768"_s << none;
        // A leading blank makes the first piece unparseable, because nothing is trimmed.
        QTest::newRow("blanks are not trimmed") << u" 49:768"_s << none;
        QTest::newRow("names match exactly") << u"CommandShiftSpace"_s << none;
        // A null QString is refused like any other unknown text.
        QTest::newRow("the empty text") << QString() << none;
    }
    void readingStoredShortcuts()
    {
        QFETCH(QString, text);
        QFETCH(OptionalChoice, expected);
        // Disengaged optionals compare equal, so rejected rows pass only when fromStoredValue also
        // returns nothing.
        QCOMPARE(HotKeyChoice::fromStoredValue(text), expected);
    }

    // Every choice must write the expected text and read that text back to an equal choice.
    void storedTextRoundTrips_data()
    {
        QTest::addColumn<HotKeyChoice>("choice");
        QTest::addColumn<QString>("stored");
        // The preset factories give the same numbers as their old names in readingStoredShortcuts:
        // commandShiftSpace is 49:768.
        QTest::newRow("the default dictation shortcut") << HotKeyChoice::commandShiftSpace() << u"49:768"_s;
        // The preset names are read for old settings but never written again.
        QTest::newRow("the old option preset is written as numbers") << HotKeyChoice::optionSpace() << u"49:2048"_s;
        QTest::newRow("a modifier-only chord") << HotKeyChoice{0xFFFFFFFFu, 768} << u"4294967295:768"_s;
        // 0x10000 | 256 is 65792; bits with no display name still survive the round trip, so none
        // are lost on saving.
        QTest::newRow("unknown mask bits are kept") << HotKeyChoice{0, 0x10000 | 256} << u"0:65792"_s;
    }
    void storedTextRoundTrips()
    {
        QFETCH(HotKeyChoice, choice);
        QFETCH(QString, stored);
        // Writing is checked first, then reading the same text back, so a mismatch shows which
        // direction fails.
        QCOMPARE(choice.storedValue(), stored);
        QCOMPARE(HotKeyChoice::fromStoredValue(stored), OptionalChoice(choice));
    }

    // symbols joins the modifiers with "+", names lists them, displayText joins modifiers and key
    // with " + ", and displayParts joins them with single spaces.
    void displayTexts_data()
    {
        QTest::addColumn<HotKeyChoice>("choice");
        QTest::addColumn<QString>("symbols");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("displayText");
        QTest::addColumn<QString>("displayParts");
        // The default's mask 768 shows as Ctrl and Shift, with Space as the key.
        QTest::newRow("the default reads as Linux keys")
            << HotKeyChoice::commandShiftSpace() << u"Ctrl+Shift"_s << QStringList{u"Ctrl"_s, u"Shift"_s}
            << u"Ctrl + Shift + Space"_s << u"Ctrl Shift Space"_s;
        // 6912 is 4096 + 2048 + 768; the names come out in a fixed Ctrl, Shift, Super, Alt order,
        // not ordered by the size of their bits.
        QTest::newRow("all four modifiers in key-cap order, not bit order")
            << HotKeyChoice{49, 6912} << u"Ctrl+Shift+Super+Alt"_s
            << QStringList{u"Ctrl"_s, u"Shift"_s, u"Super"_s, u"Alt"_s} << u"Ctrl + Shift + Super + Alt + Space"_s
            << u"Ctrl Shift Super Alt Space"_s;
        // The all-ones key adds no key name, so only the modifiers remain in every text.
        QTest::newRow("a modifier-only chord has no key part")
            << HotKeyChoice{0xFFFFFFFFu, 768} << u"Ctrl+Shift"_s << QStringList{u"Ctrl"_s, u"Shift"_s}
            << u"Ctrl + Shift"_s << u"Ctrl Shift"_s;
        // 4096 and 2048 are the masks of the old controlSpace and optionSpace presets, shown here
        // as Super and Alt.
        QTest::newRow("Control and Option alone are Super and Alt")
            << HotKeyChoice{0xFFFFFFFFu, 4096 | 2048} << u"Super+Alt"_s << QStringList{u"Super"_s, u"Alt"_s}
            << u"Super + Alt"_s << u"Super Alt"_s;
        // With mask 0 the modifier texts are empty and the display texts hold just the key name,
        // with no separator left over.
        QTest::newRow("a key without modifiers is only the key")
            << HotKeyChoice{122, 0} << QString() << QStringList{} << u"F1"_s << u"F1"_s;
        // Key 0 names as "A" (see keyNames), and a mask holding only the 0x10000 bit adds no
        // modifier.
        QTest::newRow("other mask bits show nothing")
            << HotKeyChoice{0, 0x10000} << QString() << QStringList{} << u"A"_s << u"A"_s;
        // With neither a key nor a modifier, every text comes out empty rather than holding
        // separators.
        QTest::newRow("a chord without key or modifiers is empty")
            << HotKeyChoice{0xFFFFFFFFu, 0} << QString() << QStringList{} << QString() << QString();
    }
    void displayTexts()
    {
        QFETCH(HotKeyChoice, choice);
        QFETCH(QString, symbols);
        QFETCH(QStringList, names);
        QFETCH(QString, displayText);
        QFETCH(QString, displayParts);
        QCOMPARE(choice.shortcutModifierSymbols(), symbols);
        QCOMPARE(choice.shortcutModifierNames(), names);
        // The short names are expected to equal the full names in every row.
        QCOMPARE(choice.shortcutModifierShortNames(), names);
        QCOMPARE(choice.shortcutDisplayText(), displayText);
        QCOMPARE(choice.shortcutDisplayParts(), displayParts);
    }

    // Key codes are not in alphabetical or numeric order, so each row pins one code to its label;
    // a code with no name reads as "Key " followed by its number.
    void keyNames_data()
    {
        QTest::addColumn<quint32>("keyCode");
        QTest::addColumn<QString>("name");
        QTest::newRow("key code 0 is A") << 0u << u"A"_s;
        // Code 10 lies between A at 0 and B at 11 yet has no letter, so it falls back to its
        // number.
        QTest::newRow("10 is no letter") << 10u << u"Key 10"_s;
        QTest::newRow("B follows the gap") << 11u << u"B"_s;
        QTest::newRow("M closes the letters") << 46u << u"M"_s;
        // The digit codes are not in order: 22 is 6 while 23 is 5.
        QTest::newRow("22 is the digit 6") << 22u << u"6"_s;
        QTest::newRow("23 is the digit 5") << 23u << u"5"_s;
        QTest::newRow("29 is the digit 0") << 29u << u"0"_s;
        QTest::newRow("the minus key is named by its sign") << 27u << u"-"_s;
        QTest::newRow("a code no key of the recorder gives keeps its number") << 10u << u"Key 10"_s;
        QTest::newRow("Return") << 36u << u"Return"_s;
        QTest::newRow("Tab") << 48u << u"Tab"_s;
        QTest::newRow("Space") << 49u << u"Space"_s;
        QTest::newRow("the key that erases backwards is Backspace") << 51u << u"Backspace"_s;
        QTest::newRow("the key that erases forwards is Delete") << 117u << u"Delete"_s;
        QTest::newRow("Esc") << 53u << u"Esc"_s;
        QTest::newRow("F1") << 122u << u"F1"_s;
        QTest::newRow("F5") << 96u << u"F5"_s;
        QTest::newRow("F12") << 111u << u"F12"_s;
        // Arrow keys are named by arrow symbols, not by words.
        QTest::newRow("left arrow") << 123u << u"←"_s;
        QTest::newRow("up arrow") << 126u << u"↑"_s;
        QTest::newRow("F13") << 105u << u"F13"_s;
        QTest::newRow("F20") << 90u << u"F20"_s;
        // The modifier-only value has no name either, so it prints as its full decimal number.
        QTest::newRow("the modifier-only value") << 0xFFFFFFFFu << u"Key 4294967295"_s;
    }
    void keyNames()
    {
        QFETCH(quint32, keyCode);
        QFETCH(QString, name);
        QCOMPARE(HotKeyChoice::shortcutKeyName(keyCode), name);
    }

    // macKeyCode is called with scan code 0 here, so each Qt key must map on its own; the code it
    // gives must then name the key as printed on the keyboard.
    void keysTheRecorderTakesAreNamedAsTheKeyboardLabelsThem_data()
    {
        QTest::addColumn<int>("qtKey");
        QTest::addColumn<bool>("keypad");
        QTest::addColumn<QString>("name");
        QTest::newRow("Backspace") << int(Qt::Key_Backspace) << false << u"Backspace"_s;
        QTest::newRow("Delete") << int(Qt::Key_Delete) << false << u"Delete"_s;
        QTest::newRow("Return on the main block") << int(Qt::Key_Return) << false << u"Return"_s;
        // Qt reports the keypad's Enter as Key_Enter with the keypad modifier, and it keeps its
        // own name apart from Return.
        QTest::newRow("Enter on the keypad") << int(Qt::Key_Enter) << true << u"Enter"_s;
        QTest::newRow("Insert") << int(Qt::Key_Insert) << false << u"Insert"_s;
        QTest::newRow("Home") << int(Qt::Key_Home) << false << u"Home"_s;
        QTest::newRow("End") << int(Qt::Key_End) << false << u"End"_s;
        QTest::newRow("Page Up") << int(Qt::Key_PageUp) << false << u"Page Up"_s;
        QTest::newRow("Page Down") << int(Qt::Key_PageDown) << false << u"Page Down"_s;
        QTest::newRow("F13") << int(Qt::Key_F13) << false << u"F13"_s;
        QTest::newRow("F20") << int(Qt::Key_F20) << false << u"F20"_s;
        // The keypad modifier moves the same Qt key to a different code, whose name is prefixed
        // with "Keypad".
        QTest::newRow("a keypad digit") << int(Qt::Key_5) << true << u"Keypad 5"_s;
        QTest::newRow("the keypad's plus") << int(Qt::Key_Plus) << true << u"Keypad +"_s;
        QTest::newRow("the same digit on the main block") << int(Qt::Key_5) << false << u"5"_s;
        // Key_Question is typed with Shift, yet its code names the unshifted key "/" that carries
        // it.
        QTest::newRow("a shifted symbol names its key") << int(Qt::Key_Question) << false << u"/"_s;
    }
    void keysTheRecorderTakesAreNamedAsTheKeyboardLabelsThem()
    {
        QFETCH(int, qtKey);
        QFETCH(bool, keypad);
        QFETCH(QString, name);
        const std::optional<quint32> code =
            ShortcutKeys::macKeyCode(qtKey, keypad ? Qt::KeypadModifier : Qt::NoModifier, 0);
        QVERIFY(code);
        QCOMPARE(HotKeyChoice::shortcutKeyName(*code), name);
    }

    // One row checks the main block and one checks the keypad, because the keypad modifier changes
    // the codes that macKeyCode gives.
    void noKeyTheRecorderTakesShowsAsANumber_data()
    {
        QTest::addColumn<bool>("keypad");
        QTest::newRow("keys of the main block") << false;
        QTest::newRow("keys of the keypad") << true;
    }
    // Builds every code macKeyCode can give for the keys tried, then requires that each has a real
    // name rather than the "Key N" fallback.
    void noKeyTheRecorderTakesShowsAsANumber()
    {
        QFETCH(bool, keypad);
        const Qt::KeyboardModifiers modifiers = keypad ? Qt::KeypadModifier : Qt::NoModifier;
        QList<int> keys;
        // Covers the Latin-1 range from space to 0xff as Qt key values.
        for (int key = 0x20; key <= 0xff; ++key)
            keys.append(key);
        // Adds Qt's range of special keys, from Escape through Key_Direction_R.
        for (int key = Qt::Key_Escape; key <= Qt::Key_Direction_R; ++key)
            keys.append(key);
        // A set removes the duplicates that arise when several Qt keys map to one code.
        QSet<quint32> taken;
        for (int key : std::as_const(keys)) {
            if (const std::optional<quint32> code = ShortcutKeys::macKeyCode(key, modifiers, 0))
                taken.insert(*code);
        }
        // A layout whose keys Qt names in another script (here Cyrillic Zhe) falls back
        // to the key's place.
        for (quint32 scanCode = 9; scanCode < 256; ++scanCode) {
            // Key 0x0416 is tried with every scan code from 9 to 255, so each fallback code that
            // is reached is named as well.
            if (const std::optional<quint32> code = ShortcutKeys::macKeyCode(0x0416, modifiers, scanCode))
                taken.insert(*code);
        }
        // Without this floor the loop below would pass if macKeyCode returned nothing at all.
        QVERIFY(taken.size() > 40);
        for (quint32 code : std::as_const(taken)) {
            const QString name = HotKeyChoice::shortcutKeyName(code);
            // On failure the message gives the code and the name it got, for example "10 is Key
            // 10".
            QVERIFY2(!name.startsWith(u"Key "_s), qPrintable(u"%1 is %2"_s.arg(code).arg(name)));
        }
    }

    // Only the three lower-case texts parse; any other text, including a null one, gives no tone.
    void writingToneFromText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<WritingTone>>("tone");
        QTest::newRow("casual") << u"casual"_s << std::optional(WritingTone::casual);
        QTest::newRow("normal") << u"normal"_s << std::optional(WritingTone::normal);
        QTest::newRow("formal") << u"formal"_s << std::optional(WritingTone::formal);
        QTest::newRow("a capital letter is another text") << u"Normal"_s << std::optional<WritingTone>();
        QTest::newRow("the empty text") << QString() << std::optional<WritingTone>();
    }
    void writingToneFromText()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<WritingTone>, tone);
        // Parsing is checked for every row, and rawValue is checked only where a tone exists, so
        // the texts must round-trip exactly.
        QCOMPARE(writingToneFromRawValue(text), tone);
        if (tone)
            QCOMPARE(rawValue(*tone), text);
    }

    // Pins, for each tone, the whole cleanup-style object down to the order of its keys and each
    // value's type.
    void cleanupStyleIsTheExactJson_data()
    {
        QTest::addColumn<WritingTone>("tone");
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("casual")
            << WritingTone::casual
            << QByteArray(R"({"auto_list_formatting":true,"cleanup_strength":"balanced","custom_instructions":"",)"
                          R"("preserve_slang":true,"preset":"clean","punctuation":"minimal","remove_fillers":true,)"
                          R"("tone":"casual","writing_tone":"casual"})");
        QTest::newRow("normal")
            << WritingTone::normal
            << QByteArray(R"({"auto_list_formatting":true,"cleanup_strength":"balanced","custom_instructions":"",)"
                          R"("preserve_slang":true,"preset":"clean","punctuation":"normal","remove_fillers":true,)"
                          R"("tone":"natural","writing_tone":"normal"})");
        // Formal differs from the others in strength "strong", preserve_slang false and
        // punctuation "formal".
        QTest::newRow("formal keeps no slang")
            << WritingTone::formal
            << QByteArray(R"({"auto_list_formatting":true,"cleanup_strength":"strong","custom_instructions":"",)"
                          R"("preserve_slang":false,"preset":"clean","punctuation":"formal","remove_fillers":true,)"
                          R"("tone":"professional","writing_tone":"formal"})");
    }
    void cleanupStyleIsTheExactJson()
    {
        // QFETCH of WritingTone relies on the type being registered as a Qt metatype.
        QFETCH(WritingTone, tone);
        QFETCH(QByteArray, json);
        // QJsonDocument sorts keys, so the comparison also pins the nine keys and their JSON types.
        QCOMPARE(QJsonDocument(cleanupStyle(tone)).toJson(QJsonDocument::Compact), json);
    }

    // Phases compare by both kind and text: the same text under success and failed differs, and a
    // default-built phase equals idle.
    void phaseEquality()
    {
        QCOMPARE(DictationPhase::success(u"A"_s), DictationPhase::success(u"A"_s));
        QVERIFY(DictationPhase::success(u"A"_s) != DictationPhase::failed(u"A"_s));
        QVERIFY(DictationPhase::success(u"A"_s) != DictationPhase::success(u"B"_s));
        QCOMPARE(DictationPhase(), DictationPhase::idle());
        QVERIFY(DictationPhase::idle() != DictationPhase::recording());
        // A failed phase with empty text still differs from idle, so the kind alone separates
        // them.
        QVERIFY(DictationPhase::idle() != DictationPhase::failed(QString()));
    }

    // Only cleaning depends on the target: an instruction reads "Creating text…" and the other
    // targets "Cleaning up…"; transcribing and inserting have fixed texts, and each other phase
    // falls back to "Processing…".
    void statusTexts_data()
    {
        QTest::addColumn<DictationPhase>("phase");
        QTest::addColumn<DictationTarget>("target");
        QTest::addColumn<QString>("text");
        QTest::newRow("an instruction being composed")
            << DictationPhase::cleaning() << DictationTarget::instruction << u"Creating text…"_s;
        QTest::newRow("a dictation being cleaned")
            << DictationPhase::cleaning() << DictationTarget::insertion << u"Cleaning up…"_s;
        QTest::newRow("a note being cleaned")
            << DictationPhase::cleaning() << DictationTarget::note << u"Cleaning up…"_s;
        QTest::newRow("an instruction being transcribed")
            << DictationPhase::transcribing() << DictationTarget::instruction << u"Transcribing…"_s;
        QTest::newRow("inserting") << DictationPhase::inserting() << DictationTarget::insertion << u"Inserting…"_s;
        QTest::newRow("recording") << DictationPhase::recording() << DictationTarget::insertion << u"Processing…"_s;
        QTest::newRow("idle") << DictationPhase::idle() << DictationTarget::instruction << u"Processing…"_s;
        QTest::newRow("success") << DictationPhase::success(u"Saved note"_s) << DictationTarget::note
                                 << u"Processing…"_s;
        QTest::newRow("failed") << DictationPhase::failed(u"x"_s) << DictationTarget::insertion << u"Processing…"_s;
    }
    // Every status text, including the fallback, ends in the single ellipsis character U+2026.
    void statusTexts()
    {
        QFETCH(DictationPhase, phase);
        QFETCH(DictationTarget, target);
        QFETCH(QString, text);
        QCOMPARE(statusText(phase, target), text);
        // One character, not three full stops.
        QVERIFY(text.endsWith(QChar(0x2026)));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestDictationTypes)
#include "tst_dictation_types.moc"
