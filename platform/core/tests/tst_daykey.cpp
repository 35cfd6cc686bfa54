/*
 * Checks that dayKey and monthKey turn an instant into the date in the process's local time zone
 * as zero-padded "YYYY-MM-DD" and "YYYY-MM" text. Each test picks the zone through TZ before
 * calling them, and cleanup puts UTC back so one row's zone never carries into the next.
 */
#include "platform/core/DayKey.h"

#include <QTest>
#include <QTimeZone>

#include <ctime>

using namespace tavi;
using namespace Qt::StringLiterals;

namespace {
// tzset makes the C library reread TZ; setting the variable alone does not change a zone it has
// already loaded.
void useSystemZone(const QByteArray &zone)
{
    qputenv("TZ", zone);
    tzset();
}
} // namespace

class TestDayKey : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup() { useSystemZone("UTC"); }

    void keysTheLocalDate_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QDateTime>("instant");
        QTest::addColumn<QString>("day");
        QTest::addColumn<QString>("month");
        // Every instant is built in UTC, so the expected local date comes only from the row's
        // zone.
        const auto utc = [](int y, int mo, int d, int h, int mi) {
            return QDateTime(QDate(y, mo, d), QTime(h, mi), QTimeZone::utc());
        };
        // 23:30 on 31 December in Los Angeles is already 2026 in UTC.
        QTest::newRow("new year's eve late evening west of UTC")
            << QByteArray("America/Los_Angeles") << utc(2026, 1, 1, 7, 30) << u"2025-12-31"_s << u"2025-12"_s;
        // Los Angeles is UTC−8 in January, so 08:01 UTC is 00:01 local on 1 January.
        QTest::newRow("one minute after local midnight west of UTC")
            << QByteArray("America/Los_Angeles") << utc(2026, 1, 1, 8, 1) << u"2026-01-01"_s << u"2026-01"_s;
        // Kolkata is UTC+5:30: 18:45 UTC is 00:15 on 1 March, while the next row's 18:29 is 23:59
        // on 28 February.
        QTest::newRow("early morning east of UTC is a day ahead of UTC")
            << QByteArray("Asia/Kolkata") << utc(2026, 2, 28, 18, 45) << u"2026-03-01"_s << u"2026-03"_s;
        QTest::newRow("half-hour zone just before midnight")
            << QByteArray("Asia/Kolkata") << utc(2026, 2, 28, 18, 29) << u"2026-02-28"_s << u"2026-02"_s;
        QTest::newRow("leap day") << QByteArray("Europe/Berlin") << utc(2028, 2, 29, 12, 0) << u"2028-02-29"_s
                                  << u"2028-02"_s;
        // At UTC+14, 10:00 UTC is exactly local midnight, so the day rolls over to 1 May.
        QTest::newRow("end of a 30-day month in a +14 zone")
            << QByteArray("Pacific/Kiritimati") << utc(2026, 4, 30, 10, 0) << u"2026-05-01"_s << u"2026-05"_s;
        QTest::newRow("years below 1000 are padded to four digits")
            << QByteArray("UTC") << utc(999, 7, 4, 12, 0) << u"0999-07-04"_s << u"0999-07"_s;
    }
    void keysTheLocalDate()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QDateTime, instant);
        QFETCH(QString, day);
        QFETCH(QString, month);
        useSystemZone(zone);
        QCOMPARE(dayKey(instant), day);
        QCOMPARE(monthKey(instant), month);
    }

    // The same instant gives two days: 23:00 UTC is 08:00 the next morning at Tokyo's UTC+9.
    void followsAChangeOfZoneForTheSameInstant()
    {
        const QDateTime instant(QDate(2026, 6, 30), QTime(23, 0), QTimeZone::utc());
        useSystemZone("UTC");
        QCOMPARE(dayKey(instant), u"2026-06-30"_s);
        useSystemZone("Asia/Tokyo");
        QCOMPARE(dayKey(instant), u"2026-07-01"_s);
    }

    void invalidDateGivesZeros() { QCOMPARE(dayKey(QDateTime()), u"0000-00-00"_s); }
};

QTEST_GUILESS_MAIN(TestDayKey)
#include "tst_daykey.moc"
