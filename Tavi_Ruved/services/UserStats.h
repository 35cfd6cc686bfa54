#pragma once

#include <QDateTime>
#include <QString>

namespace tavi {

// The user's usage figures as read from their cloud document.
struct UserStats {
    // Seconds of dictation a calendar month may use before routing treats it as spent.
    static constexpr qint64 monthlyCostBudgetSeconds = 43200;

    qint64 wordCount = 0;
    QString usageDay;
    bool overCostBudget = false;
    QString usageMonth;
    qint64 monthlySeconds = 0;

    bool operator==(const UserStats &) const = default;

    // The budget of the month that `now` falls in is used up.
    bool isOverCostBudget(const QDateTime &now = QDateTime::currentDateTime()) const;

    // monthlySeconds when it belongs to the month of `now`, else 0.
    qint64 monthSecondsSoFar(const QDateTime &now = QDateTime::currentDateTime()) const;
};

} // namespace tavi
