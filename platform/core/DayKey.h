#pragma once

#include <QDateTime>
#include <QString>

namespace tavi {

// "YYYY-MM-DD" of the instant's calendar date in the system's current time zone.
// Daily and monthly usage is bucketed by these keys, and other clients of the same
// account write them too, so the format never changes.
QString dayKey(const QDateTime &instant);

// The first seven characters of the day key: "YYYY-MM".
QString monthKey(const QDateTime &instant);

} // namespace tavi
