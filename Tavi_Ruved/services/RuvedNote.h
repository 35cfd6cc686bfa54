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

    // The first non-blank line without a "Title:" label or markdown marks around it, at
    // most 100 characters; "Note" when nothing is left.
    QString title() const;
    // The lines after the title line without heading, bullet and number marks or
    // emphasis stars, joined by single spaces; empty for a one-line note.
    QString preview() const;
};

} // namespace tavi
