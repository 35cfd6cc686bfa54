#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

namespace tavi {

// One release as the update feed describes it: {"version": "1.2.0", "url": "https://..."}.
struct UpdateItem {
    // Refused above this size: a feed is a few dozen bytes.
    static constexpr qsizetype maxFeedBytes = 64 * 1024;

    QString displayVersionString;
    // Where the user can get it; only ever shown as a link, never downloaded.
    QUrl url;

    // Nothing when the document is not such an object, the version is not a plain
    // dotted number, or the link is not an https address (http only on this machine).
    static std::optional<UpdateItem> fromFeed(const QByteArray &document);

    // Compares dotted numbers by value ("1.10" is newer than "1.9").
    bool isNewerThan(const QString &version) const;

    friend bool operator==(const UpdateItem &, const UpdateItem &) = default;
};

} // namespace tavi
