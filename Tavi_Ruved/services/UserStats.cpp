/*
 * Answers budget questions only for the month that holds `now`; figures stamped with another month
 * count as neither spent nor used.
 */
#include "Tavi_Ruved/services/UserStats.h"

#include "platform/core/DayKey.h"

namespace tavi {

bool UserStats::isOverCostBudget(const QDateTime &now) const
{
    if (usageMonth != monthKey(now))
        return false;
    return overCostBudget || monthlySeconds >= monthlyCostBudgetSeconds;
}

qint64 UserStats::monthSecondsSoFar(const QDateTime &now) const
{
    return usageMonth == monthKey(now) ? monthlySeconds : 0;
}

} // namespace tavi
