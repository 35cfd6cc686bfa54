// The log capture the other tests lean on: it must keep lines from any thread, leave the
// handler it found in charge of what the test prints, and give that handler back.

#include "testing/LogCapture.h"

#include <QLoggingCategory>
#include <QMutex>
#include <QTest>
#include <QTimer>

#include <thread>

using tavi::testing::LogCapture;
using tavi::testing::LogLine;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

Q_LOGGING_CATEGORY(lcCaptured, "tavi.testing.captured")
Q_LOGGING_CATEGORY(lcOther, "tavi.testing.other")

// Stands for QTest's handler: what a capture must pass every line on to.
QMutex g_forwardedMutex;
QStringList g_forwarded;
void keepForwarded(QtMsgType, const QMessageLogContext &, const QString &message)
{
    QMutexLocker lock(&g_forwardedMutex);
    g_forwarded.append(message);
}

QStringList forwarded()
{
    QMutexLocker lock(&g_forwardedMutex);
    return g_forwarded;
}

} // namespace

class TestLogCapture : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void linesKeepTheirTypeAndCategoryFromAnyThread()
    {
        LogCapture log;
        qCInfo(lcCaptured, "on the test's thread");
        std::thread worker([] { qCWarning(lcOther, "on a worker"); });
        worker.join();

        QCOMPARE(log.lines(), (QList<LogLine>{{QtInfoMsg, u"tavi.testing.captured"_s, u"on the test's thread"_s},
                                              {QtWarningMsg, u"tavi.testing.other"_s, u"on a worker"_s}}));
        QCOMPARE(log.messages(u"tavi.testing.other"_s), QStringList{u"on a worker"_s});
        QCOMPARE(log.warnings(), QStringList{u"on a worker"_s});
        QVERIFY(log.contains(u"on the test's thread"_s));
        QVERIFY(!log.contains(u"on the test's"_s));
    }

    void everyLineStillReachesTheHandlerItFoundWhichComesBackAfterwards()
    {
        g_forwarded.clear();
        const QtMessageHandler qtest = qInstallMessageHandler(keepForwarded);
        {
            LogCapture log;
            qCInfo(lcCaptured, "seen by both");
            QCOMPARE(log.messages(), QStringList{u"seen by both"_s});
        }
        qCInfo(lcCaptured, "after the capture");
        qInstallMessageHandler(qtest);
        QCOMPARE(forwarded(), (QStringList{u"seen by both"_s, u"after the capture"_s}));
    }

    void anIgnoredMessageIsStillMatchedByQTest()
    {
        LogCapture log;
        // QTest fails this test if the message never reaches its handler.
        QTest::ignoreMessage(QtWarningMsg, "expected and ignored");
        qCWarning(lcCaptured, "expected and ignored");
        QCOMPARE(log.warnings(), QStringList{u"expected and ignored"_s});
    }

    void overlappingCapturesEachKeepWhatWasLoggedInTheirLife()
    {
        g_forwarded.clear();
        const QtMessageHandler qtest = qInstallMessageHandler(keepForwarded);
        auto outer = std::make_unique<LogCapture>();
        qCInfo(lcCaptured, "one");
        auto inner = std::make_unique<LogCapture>();
        qCInfo(lcCaptured, "two");
        // Out of order: the first one made goes first.
        outer.reset();
        qCInfo(lcCaptured, "three");
        QCOMPARE(inner->messages(), (QStringList{u"two"_s, u"three"_s}));
        inner.reset();
        qCInfo(lcCaptured, "four");
        qInstallMessageHandler(qtest);
        // Each line passed on once, and the handler back in place once both are gone.
        QCOMPARE(forwarded(), (QStringList{u"one"_s, u"two"_s, u"three"_s, u"four"_s}));
    }

    void aTestCanWaitForALineLoggedLater()
    {
        LogCapture log;
        QTimer::singleShot(0, this, [] { qCInfo(lcCaptured, "later"); });
        QVERIFY(!log.contains(u"later"_s));
        QVERIFY(log.waitFor(u"later"_s));
    }

    void takingEmptiesTheCapture()
    {
        LogCapture log;
        qCInfo(lcCaptured, "first");
        QCOMPARE(log.take(), (QList<LogLine>{{QtInfoMsg, u"tavi.testing.captured"_s, u"first"_s}}));
        qCInfo(lcCaptured, "second");
        QCOMPARE(log.messages(), QStringList{u"second"_s});
    }
};

QTEST_GUILESS_MAIN(TestLogCapture)
#include "tst_log_capture.moc"
