#include "platform/core/DayKey.h"

#include <QTimeZone>

namespace tavi {

QString dayKey(const QDateTime &instant)
{
    // Read the zone at call time so a change of the system zone applies at once.
    const QDate date = instant.toTimeZone(QTimeZone::systemTimeZone()).date();
    const int year = date.isValid() ? date.year() : 0;
    const int month = date.isValid() ? date.month() : 0;
    const int day = date.isValid() ? date.day() : 0;
    return QString::asprintf("%04d-%02d-%02d", year, month, day);
}

QString monthKey(const QDateTime &instant)
{
    return dayKey(instant).left(7);
}

} // namespace tavi
