/*
 * Checks small service values. UserStats budget answers are tested at a fixed UTC instant. Each
 * TaviBackendError kind is checked for its text through both errorDescription() and what(). The
 * dictation routing helpers are checked for the lines they log to their category, including that
 * the route's token never reaches the log.
 */
#include "Tavi_Ruved/services/DictationRoute.h"
#include "Tavi_Ruved/services/DictationRoutingLog.h"
#include "Tavi_Ruved/services/TaviBackendError.h"
#include "Tavi_Ruved/services/UserStats.h"
#include "testing/LogCapture.h"

#include <QTest>
#include <QTimeZone>

using namespace tavi;
using namespace Qt::StringLiterals;
using tavi::testing::LogCapture;
using tavi::testing::LogLine;

class TestServiceValues : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Rows put usage in the month of `now` or the month before it; the budget is 43200 seconds, so
    // 43199 is one second short.
    void costBudget_data()
    {
        QTest::addColumn<QString>("usageMonth");
        QTest::addColumn<bool>("overCostBudget");
        QTest::addColumn<qint64>("monthlySeconds");
        QTest::addColumn<bool>("over");
        QTest::addColumn<qint64>("soFar");
        // Last month's usage counts neither as spent nor as seconds used, even when it is flagged
        // and over the budget.
        QTest::newRow("last month never counts, however spent")
            << u"2026-05"_s << true << qint64(90000) << false << qint64(0);
        QTest::newRow("exactly the budget this month is spent")
            << u"2026-06"_s << false << qint64(43200) << true << qint64(43200);
        QTest::newRow("one second short is not") << u"2026-06"_s << false << qint64(43199) << false << qint64(43199);
        // The flag alone marks the month spent at just 10 seconds.
        QTest::newRow("marked spent this month") << u"2026-06"_s << true << qint64(10) << true << qint64(10);
        QTest::newRow("never used") << QString() << false << qint64(0) << false << qint64(0);
    }
    void costBudget()
    {
        QFETCH(QString, usageMonth);
        QFETCH(bool, overCostBudget);
        QFETCH(qint64, monthlySeconds);
        QFETCH(bool, over);
        QFETCH(qint64, soFar);
        // Pins TZ to UTC so any local-time conversion in the month check lands in the same month
        // as the UTC `now`.
        qputenv("TZ", "UTC");
        const QDateTime now(QDate(2026, 6, 15), QTime(12, 0), QTimeZone::utc());
        UserStats stats;
        stats.usageMonth = usageMonth;
        stats.overCostBudget = overCostBudget;
        stats.monthlySeconds = monthlySeconds;
        QCOMPARE(stats.isOverCostBudget(now), over);
        QCOMPARE(stats.monthSecondsSoFar(now), soFar);
    }

    // `which` indexes the errors array in backendErrorTexts, so the rows and the array entries
    // must stay in the same order.
    void backendErrorTexts_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("text");
        // The underlying "Connection refused" is kept as the detail but never appears in the text.
        QTest::newRow("transport hides the underlying error") << 0 << u"You're offline or the server is unreachable."_s;
        QTest::newRow("http shows the server's message") << 1 << u"Quota exceeded"_s;
        QTest::newRow("http without a message shows the status") << 2 << u"Server error (503)."_s;
        QTest::newRow("empty audio") << 3 << u"Didn't catch that. Try again."_s;
        QTest::newRow("auth required") << 4 << u"Sign in to Tavi Voviz first."_s;
        QTest::newRow("decode") << 5 << u"Unexpected response from Tavi."_s;
        QTest::newRow("empty result") << 6 << u"Tavi returned an empty result."_s;
    }
    void backendErrorTexts()
    {
        QFETCH(int, which);
        QFETCH(QString, text);
        const TaviBackendError errors[] = {TaviBackendError::transport(u"Connection refused"_s),
                                           TaviBackendError::http(429, u"Quota exceeded"_s),
                                           TaviBackendError::http(503, {}),
                                           TaviBackendError::emptyAudio(),
                                           TaviBackendError::authRequired(),
                                           TaviBackendError::decode(),
                                           TaviBackendError::emptyResult()};
        QCOMPARE(errors[which].errorDescription(), text);
        // what() must carry the same text, encoded as UTF-8.
        QCOMPARE(QString::fromUtf8(errors[which].what()), text);
    }

    void routingLogLines()
    {
        // The fifth field is a token that must never be logged. The source holds a newline, which
        // the log must show escaped as a backslash and n.
        DictationRoute route{u"elevenlabs"_s,      u"scribe_v2"_s, u"cerebras"_s, u"llama"_s,
                             u"sk-secret-token"_s, 3600,           true,          u"backend\nrouter"_s};
        QList<LogLine> lines;
        {
            LogCapture log;
            logDictationRoute(route);
            logDictationFallback(u"openai"_s, u"socket_disconnected"_s);
            logCleanupTiming(u"cerebras"_s, u"first_chunk"_s, 412);
            lines = log.lines();
        }
        const QString cat = QString::fromUtf8(dictationRoutingCategory().categoryName());
        // Only the suffix of the category name is pinned, so the prefix can change freely.
        QVERIFY(cat.endsWith(u".dictation-routing"_s));
        // over_12h echoes the route's flag rather than the seconds, and a fallback logs at
        // critical level while the other two log at info.
        QCOMPARE(lines,
                 (QList<LogLine>{
                     {QtInfoMsg, cat,
                      u"dictation_route stt_provider=elevenlabs stt_model=scribe_v2 cleanup_provider=cerebras "
                      "cleanup_model=llama monthly_seconds=3600 over_12h=true source=backend\\nrouter"_s},
                     {QtCriticalMsg, cat, u"dictation_fallback from=openai reason=socket_disconnected"_s},
                     {QtInfoMsg, cat, u"cleanup_timing provider=cerebras milestone=first_chunk milliseconds=412"_s},
                 }));
        // Checked on its own, so any format change that leaks the token still fails the test.
        for (const LogLine &line : std::as_const(lines))
            QVERIFY(!line.message.contains(u"sk-secret-token"_s));
    }
};

QTEST_GUILESS_MAIN(TestServiceValues)
#include "tst_service_values.moc"
