/*
 * Tests the logger, the app-environment queries, network info, the logger wrapper and user
 * defaults. Log output is gathered by one LogCapture kept for the whole run; because lines are
 * written on the logger's own thread, takeLines waits for pending writes before taking them. Each
 * test starts from a reset logger with no store-build override, and QStandardPaths test mode keeps
 * the defaults files out of the user's config directory.
 */
#include "VazaraVudorazev/VZVAppEnvironmentUtil.h"
#include "VazaraVudorazev/VZVLogger.h"
#include "VazaraVudorazev/VZVLoggerWrapper.h"
#include "VazaraVudorazev/VZVNetworkInfo.h"
#include "VazaraVudorazev/VZVUserDefaults.h"
#include "testing/LogCapture.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace VZV;

using tavi::testing::LogCapture;
using tavi::testing::LogLine;

namespace {

// A line in `category` (any, if empty) whose message holds `text`.
bool anyLineContains(const QList<LogLine> &lines, const QString &text, const QString &category = {})
{
    // Lines match on a message substring; the category is checked only when one is given.
    for (const LogLine &line : lines) {
        if (line.message.contains(text) && (category.isEmpty() || line.category == category))
            return true;
    }
    return false;
}

// Joins category and message of each line, used as the failure text of QVERIFY2.
QString describe(const QList<LogLine> &lines)
{
    QStringList described;
    for (const LogLine &line : lines)
        described << line.category + u'|' + line.message;
    return described.join(u'\n');
}

} // namespace

class TestUtilities : public QObject {
    Q_OBJECT

    std::optional<LogCapture> m_log;

    // The logger writes on a thread of its own: what it was given is read once written.
    QList<LogLine> takeLines()
    {
        // Without the wait, lines still queued on the logger thread would be missed here and show
        // up in a later test.
        VZVLoggerWaitForWritesForTesting();
        return m_log->take();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Test mode is turned on before any defaults path is computed, so every path points into
        // the test location.
        QStandardPaths::setTestModeEnabled(true);
        // Deletes the suite file left by an earlier run so stale values cannot hide a failed
        // write.
        QFile::remove(VZVUserDefaults::filePathForSuite(QStringLiteral("test.suite")));
        m_log.emplace();
    }

    void cleanupTestCase() { m_log.reset(); }

    void init()
    {
        VZVLoggerResetForTesting();
        VZVAppEnvironmentUtil::setIsFromAppStoreForTesting(std::nullopt);
        // Discards lines produced by the reset and by earlier tests.
        takeLines();
    }

    void systemVersionLeavesOutAZeroPatch_data()
    {
        QTest::addColumn<int>("major");
        QTest::addColumn<int>("minor");
        QTest::addColumn<int>("patch");
        QTest::addColumn<QString>("expected");
        QTest::newRow("a zero patch is left out") << 14 << 0 << 0 << QStringLiteral("14.0");
        QTest::newRow("a patch is kept") << 14 << 5 << 1 << QStringLiteral("14.5.1");
    }
    void systemVersionLeavesOutAZeroPatch()
    {
        QFETCH(int, major);
        QFETCH(int, minor);
        QFETCH(int, patch);
        QFETCH(QString, expected);
        QCOMPARE(VZVAppEnvironmentUtil::systemVersionWithVersion(major, minor, patch), expected);
        // Whatever the running system's version is, it is expected to have at least a major and a
        // minor part.
        QVERIFY(VZVAppEnvironmentUtil::systemVersion().contains(QLatin1Char('.')));
    }

    void environmentFactsOfThisPlatform()
    {
        // A contract pin: on this platform these answers are fixed, and what reads them
        // relies on exactly these values. The product name below is read for real.
        QCOMPARE(VZVNetworkInfo::getNetworkType(), -1);
        QCOMPARE(VZVNetworkInfo::getNetworkRadioType(), QString());
        QVERIFY(!VZVAppEnvironmentUtil::isFromAppStore());
        QVERIFY(VZVAppEnvironmentUtil::supportsBackgroundURLSessionUploads());
        QCOMPARE(VZVAppEnvironmentUtil::applePlatform(), QStringLiteral("macos"));
        QCOMPARE(VZVAppEnvironmentUtil::deploymentType(), QStringLiteral("swiftpm"));
        QVERIFY(!VZVAppEnvironmentUtil::deviceModel().isEmpty());
        // kern.osversion has no answer on this platform.
        QVERIFY(!VZVAppEnvironmentUtil::getSysctlEntry("kern.osversion"));

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("product_name"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The trailing newline is expected to be stripped from the answer compared below.
        file.write("Test Machine 7\n");
        file.close();
        // hw.model is then read from the product-name file at this path.
        VZVAppEnvironmentUtil::setDmiProductNamePathForTesting(path);
        QCOMPARE(VZVAppEnvironmentUtil::getSysctlEntry("hw.model"),
                 std::optional<QString>(QStringLiteral("Test Machine 7")));
        // A missing file gives no answer rather than an empty string.
        VZVAppEnvironmentUtil::setDmiProductNamePathForTesting(dir.filePath(QStringLiteral("absent")));
        QVERIFY(!VZVAppEnvironmentUtil::getSysctlEntry("hw.model"));
    }

    void anInvalidLevelIsLoggedAndTheOldLevelKept_data()
    {
        QTest::addColumn<int>("level");
        QTest::newRow("below error") << 2;
        QTest::newRow("above debug") << 8;
    }
    void anInvalidLevelIsLoggedAndTheOldLevelKept()
    {
        QFETCH(int, level);
        // Level 4 is set and its lines discarded first, so the checks below see only the
        // rejection.
        VZVSetLoggerLevel(4);
        takeLines();
        VZVSetLoggerLevel(level);
        // Both 2 and 8 lie outside 3 to 7 and are refused, so the level stays 4.
        QCOMPARE(VZVGetLoggerLevel(), 4);
        const QList<LogLine> lines = takeLines();
        // The rejection is logged under [VZVLogger] with code I-COR000023 and the rejected value.
        QVERIFY2(
            anyLineContains(lines, QStringLiteral(" - [VZVLogger][I-COR000023] Invalid logger level, %1").arg(level)),
            qPrintable(describe(lines)));
    }

    void aStoreBuildRefusesDetailedLevels()
    {
        // A store build caps the level at 5: asking for 6 yields 5, 4 is kept, and forcing debug
        // still does not make 7 loggable.
        VZVAppEnvironmentUtil::setIsFromAppStoreForTesting(true);
        VZVLoggerInitialize();
        VZVSetLoggerLevel(6);
        QCOMPARE(VZVGetLoggerLevel(), 5);
        VZVSetLoggerLevel(4);
        QCOMPARE(VZVGetLoggerLevel(), 4);
        VZVLoggerForceDebug();
        QVERIFY(!VZVIsLoggableLevel(7));
    }

    void levelsFilterMessagesUnlessForced()
    {
        // Starts at 0; the check at the end shows logging brings it to 5, so the unforced info
        // message is filtered.
        QCOMPARE(VZVGetLoggerLevel(), 0); // not initialised yet
        VZVLoggerRegisterVersion(QStringLiteral("1.2.3"));
        VZVLogInfo(QStringLiteral("sub"), QStringLiteral("[cat]"), false, QStringLiteral("I-TST000001"),
                   QStringLiteral("hidden"));
        VZVLogInfo(QStringLiteral("sub"), QStringLiteral("[cat]"), true, QStringLiteral("I-TST000002"),
                   QStringLiteral("forced"));
        VZVLogNotice(QStringLiteral("sub"), QStringLiteral("[cat]"), false, QStringLiteral("I-TST000003"),
                     QStringLiteral("shown"));
        QCOMPARE(VZVGetLoggerLevel(), 5);
        const QList<LogLine> lines = takeLines();
        QVERIFY(!anyLineContains(lines, QStringLiteral("hidden")));
        // Each line carries the registered version, then the category, the code and the message.
        QVERIFY(anyLineContains(lines, QStringLiteral("1.2.3 - [cat][I-TST000002] forced")));
        QVERIFY(anyLineContains(lines, QStringLiteral("1.2.3 - [cat][I-TST000003] shown")));

        VZVLoggerForceDebug();
        QVERIFY(VZVIsLoggableLevel(7));
        // Level 7 passes only because debug was forced just above; the service becomes the
        // category.
        VZVLoggerWrapper::logWithLevel(7, QStringLiteral("[svc]"), QStringLiteral("I-TST000004"),
                                       QStringLiteral("debug\nline"));
        const QList<LogLine> debugLines = takeLines();
        // One event stays one line, and goes to the logger's own category.
        QVERIFY2(anyLineContains(debugLines, QStringLiteral("1.2.3 - [svc][I-TST000004] debug\\nline"),
                                 QStringLiteral("vev.irured.utilities.logger.[svc]")),
                 qPrintable(describe(debugLines)));
    }

    void logTypesOfLevels_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("type");
        // Values outside 3 to 7 fall back to the error type.
        QTest::newRow("levels up to 3 are errors") << 0 << 0;
        QTest::newRow("3 is an error") << 3 << 0;
        QTest::newRow("4 is default") << 4 << 1;
        QTest::newRow("5 is default") << 5 << 1;
        QTest::newRow("6 is info") << 6 << 2;
        QTest::newRow("7 is debug") << 7 << 3;
        QTest::newRow("8 and above are errors") << 8 << 0;
    }
    void logTypesOfLevels()
    {
        QFETCH(int, level);
        QFETCH(int, type);
        QCOMPARE(VZVLogTypeForLevel(level), type);
    }

    void userDefaultsKeepTypesAcrossInstances()
    {
        VZVUserDefaults defaults(QStringLiteral("test.suite"));
        defaults.setInteger(42, QStringLiteral("number"));
        defaults.setBool(true, QStringLiteral("flag"));
        // A date and a list are among the accepted types and must survive the round trip.
        defaults.setObject(QDateTime::fromSecsSinceEpoch(1000, Qt::UTC), QStringLiteral("date"));
        defaults.setObject(QVariantList{1, QStringLiteral("two")}, QStringLiteral("list"));

        // A second instance reads the same file, showing the earlier setObject calls wrote it out.
        VZVUserDefaults reread(QStringLiteral("test.suite"));
        QCOMPARE(reread.integerForKey(QStringLiteral("number")), 42);
        // The integer comes back as LongLong rather than text, so the typed format kept its type.
        QCOMPARE(reread.stringForKey(QStringLiteral("number")).typeId(), QMetaType::LongLong);
        QVERIFY(reread.boolForKey(QStringLiteral("flag")));
        QVERIFY(!reread.boolForKey(QStringLiteral("missing")));
        QCOMPARE(reread.objectForKey(QStringLiteral("date")).toDateTime(),
                 QDateTime::fromSecsSinceEpoch(1000, Qt::UTC));
        QCOMPARE(reread.arrayForKey(QStringLiteral("list")).toList().size(), 2);

        reread.removeObjectForKey(QStringLiteral("number"));
        // The removal made through the second instance is seen through the first, which uses the
        // same file.
        QVERIFY(!defaults.objectForKey(QStringLiteral("number")).isValid());
    }

    void misuseOfUserDefaultsIsLoggedAndChangesNothing()
    {
        VZVUserDefaults defaults(QStringLiteral("test.suite"));
        defaults.setObject(QStringLiteral("v"), QString());
        QVERIFY(anyLineContains(
            takeLines(),
            QStringLiteral(
                "[VazaraVudorazev/UserDefaults][I-VZV000002] Cannot set object for invalid user default key.")));

        QVERIFY(!defaults.objectForKey(QString()).isValid());
        QVERIFY(anyLineContains(
            takeLines(),
            QStringLiteral("<VazaraVudorazev>[I-VZV000001] Cannot get object for invalid user default key.")));

        // A QSet is not an accepted type; it is logged with code 3 and nothing is stored under the
        // key.
        defaults.setObject(QVariant::fromValue(QSet<int>{1}), QStringLiteral("set"));
        QVERIFY(anyLineContains(takeLines(),
                                QStringLiteral("[I-VZV000003] Cannot set invalid object to user defaults. Must be a "
                                               "string, number, array, dictionary, date, or data. Value: ")));
        QVERIFY(!defaults.objectForKey(QStringLiteral("set")).isValid());
    }

    void aSuiteNameCannotLeaveTheDefaultsDirectory()
    {
        // Slashes are replaced, so ../../evil lands in the same directory as any other suite.
        const QString path = VZVUserDefaults::filePathForSuite(QStringLiteral("../../evil"));
        QCOMPARE(QFileInfo(path).absolutePath(),
                 QFileInfo(VZVUserDefaults::filePathForSuite(QStringLiteral("a"))).absolutePath());
        QVERIFY(QFileInfo(path).absolutePath().endsWith(QStringLiteral("/TaviVoviz/defaults")));
    }
};

QTEST_GUILESS_MAIN(TestUtilities)
#include "tst_vzv_utilities.moc"
