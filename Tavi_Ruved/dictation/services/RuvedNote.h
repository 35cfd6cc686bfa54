#pragma once

#include <QDateTime>
#include <QString>

namespace tavi {

// A note: its document id, markdown body and creation time.
struct RuvedNote {
    QString id;
    QString text;
    QDateTime createdAt;

    bool operator==(const RuvedNote &) const = default;
};

} // namespace tavi
