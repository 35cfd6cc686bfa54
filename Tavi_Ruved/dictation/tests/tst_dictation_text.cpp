/*
 * Tests the pure text and routing helpers. These cover when the clean-up can be skipped, how a
 * final transcript is tidied, how much of a streamed text may be pasted so far, and which fallback
 * route a start gets from the month's usage. Each test is table-driven: the _data slot adds rows
 * and the test slot fetches one row per run, so a new case needs only a new row.
 */
#include "Tavi_Ruved/dictation/DictationStart.h"
#include "Tavi_Ruved/dictation/TranscriptText.h"

#include <QTest>

using namespace tavi;
using namespace Qt::StringLiterals;

// Declared as a metatype so the start kind can be a QTest data column.
Q_DECLARE_METATYPE(tavi::DictationStart::Road)

class TestDictationText : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The clean-up is skipped only for two words in the normal tone with an empty dictionary. A
    // third word, another tone, or a single dictionary term each forces the clean-up.
    void theCleanUpIsSkippedOnlyForShortPlainDictations_data()
    {
        QTest::addColumn<QString>("transcript");
        QTest::addColumn<QStringList>("dictionary");
        QTest::addColumn<WritingTone>("tone");
        QTest::addColumn<bool>("skipped");
        const QStringList none;
        const QStringList oneTerm{u"Voviz"_s};
        QTest::newRow("two words in the normal tone are pasted as spoken")
            << u"hello world"_s << none << WritingTone::normal << true;
        QTest::newRow("three words are cleaned up") << u"hello big world"_s << none << WritingTone::normal << false;
        QTest::newRow("two words in the casual tone are cleaned up")
            << u"hello world"_s << none << WritingTone::casual << false;
        QTest::newRow("two words in the formal tone are cleaned up")
            << u"hello world"_s << none << WritingTone::formal << false;
        QTest::newRow("two words with a dictionary term are cleaned up")
            << u"hello world"_s << oneTerm << WritingTone::normal << false;
        // Runs of tabs, newlines and no-break spaces, at the ends or between words, count as one
        // separator.
        QTest::newRow("runs of tabs, newlines and no-break spaces split but add no words")
            << u"  hello\t\n\u00a0 world \n"_s << none << WritingTone::normal << true;
        // An ideographic space separates words too, so this text is three words.
        QTest::newRow("three words joined by an ideographic space are three")
            << u"one\u3000two three"_s << none << WritingTone::normal << false;
    }
    void theCleanUpIsSkippedOnlyForShortPlainDictations()
    {
        QFETCH(QString, transcript);
        QFETCH(QStringList, dictionary);
        QFETCH(WritingTone, tone);
        QFETCH(bool, skipped);
        QCOMPARE(shouldSkipCleanup(transcript, dictionary, tone), skipped);
    }

    // Tidying trims both ends and uppercases only the first character.
    void aTidiedTranscriptStartsWithACapital_data()
    {
        QTest::addColumn<QString>("transcript");
        QTest::addColumn<QString>("tidied");
        QTest::newRow("the first letter goes up, nothing is added") << u"  hello world \n"_s << u"Hello world"_s;
        // The uppercasing uses the full case mapping, so a leading sharp s becomes "SS" and the
        // string grows by one character.
        QTest::newRow("a sharp s becomes two capitals") << u"ßtraße"_s << u"SStraße"_s;
        // The combining accent stays after the new capital E.
        QTest::newRow("a letter with a combining accent stays one character") << u"e\u0301cole"_s << u"E\u0301cole"_s;
        // Text that is only white space tidies to an empty QString.
        QTest::newRow("only white space gives nothing") << u" \n\t"_s << QString();
    }
    void aTidiedTranscriptStartsWithACapital()
    {
        QFETCH(QString, transcript);
        QFETCH(QString, tidied);
        QCOMPARE(tidyTranscript(transcript), tidied);
    }

    // Leading white space is never pasted. Trailing white space is held back until more text
    // follows it.
    void aStreamedTextIsPastedWithoutItsOuterWhiteSpace_data()
    {
        QTest::addColumn<QString>("textSoFar");
        QTest::addColumn<QString>("pasteable");
        QTest::newRow("leading blanks never reach the application") << u" \n Hello"_s << u"Hello"_s;
        QTest::newRow("a trailing newline waits for more text") << u"ls -la\n"_s << u"ls -la"_s;
        // The inner space is kept because a later word already follows it.
        QTest::newRow("a space between words is pasted once the next word came") << u"Hello wor"_s << u"Hello wor"_s;
        QTest::newRow("a space at the end waits") << u"Hello "_s << u"Hello"_s;
        QTest::newRow("blank so far pastes nothing") << u"  \n"_s << QString();
    }
    void aStreamedTextIsPastedWithoutItsOuterWhiteSpace()
    {
        QFETCH(QString, textSoFar);
        QFETCH(QString, pasteable);
        QCOMPARE(pasteableStreamText(textSoFar), pasteable);
    }

    // The fallback route always transcribes on the same model. Only the clean-up side and the
    // source label follow the start kind and the monthly budget.
    void theFallbackRouteFollowsTheBudget_data()
    {
        QTest::addColumn<DictationStart::Road>("road");
        QTest::addColumn<QString>("usageMonth");
        QTest::addColumn<qint64>("monthlySeconds");
        QTest::addColumn<QString>("cleanupProvider");
        QTest::addColumn<QString>("cleanupModel");
        QTest::addColumn<qint64>("routeSeconds");
        QTest::addColumn<bool>("over");
        QTest::addColumn<QString>("source");
        const auto dictation = DictationStart::Road::dictation;
        const auto instruction = DictationStart::Road::instruction;
        QTest::newRow("a dictation within the budget cleans up on the fast provider")
            << dictation << u"2026-03"_s << qint64(600) << u"cerebras"_s << u"gpt-oss-120b"_s << qint64(600) << false
            << u"token-request-fallback"_s;
        QTest::newRow("a dictation over the budget cleans up on the other provider")
            << dictation << u"2026-03"_s << qint64(43200) << u"openai"_s << u"gpt-4o-mini"_s << qint64(43200) << true
            << u"token-request-fallback"_s;
        // Seconds from an earlier month than the clock's count as zero. The route then reports 0
        // seconds and is not over the limit.
        QTest::newRow("last month's seconds count as none")
            << dictation << u"2026-02"_s << qint64(50000) << u"cerebras"_s << u"gpt-oss-120b"_s << qint64(0) << false
            << u"token-request-fallback"_s;
        // Over the budget, an instruction changes its clean-up provider but keeps its own model.
        QTest::newRow("an instruction over the budget keeps its own model")
            << instruction << u"2026-03"_s << qint64(43200) << u"openai"_s << u"gpt-5-nano"_s << qint64(43200) << true
            << u"instruction-token-fallback"_s;
    }
    void theFallbackRouteFollowsTheBudget()
    {
        QFETCH(DictationStart::Road, road);
        QFETCH(QString, usageMonth);
        QFETCH(qint64, monthlySeconds);
        UserStats stats;
        stats.usageMonth = usageMonth;
        stats.monthlySeconds = monthlySeconds;
        const DictationRoute route =
            DictationStart::fallbackRoute(road, stats, QDateTime(QDate(2026, 3, 14), QTime(9, 0)));
        QCOMPARE(route.sttProvider, u"openai"_s);
        QCOMPARE(route.sttModel, u"gpt-4o-mini-transcribe"_s);
        QTEST(route.cleanupProvider, "cleanupProvider");
        QTEST(route.cleanupModel, "cleanupModel");
        QTEST(route.monthlySeconds, "routeSeconds");
        QTEST(route.overMonthlyLimit, "over");
        QTEST(route.source, "source");
        // A fallback route carries no token.
        QVERIFY(route.token.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestDictationText)
#include "tst_dictation_text.moc"
