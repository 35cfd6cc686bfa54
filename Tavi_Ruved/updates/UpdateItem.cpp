/*
 * Turns raw feed bytes into an UpdateItem only after checking the size, that the JSON is an
 * object, that the version text is nothing but a dotted number, and that the link is a web address
 * accepted by config::isSecureOrLoopback. Version comparison parses both sides with the same
 * strict helper, so the rules for what counts as a version are shared.
 */
#include "Tavi_Ruved/updates/UpdateItem.h"

#include "platform/core/AppConfig.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QVersionNumber>

namespace tavi {

namespace {

// fromString stops at the first character that is not part of a version and reports where.
// Requiring that position to be the end rejects "2.1-beta", and an empty string parses to a null
// version and is refused.
std::optional<QVersionNumber> plainVersion(const QString &text)
{
    qsizetype suffix = 0;
    const QVersionNumber version = QVersionNumber::fromString(text, &suffix);
    if (version.isNull() || suffix != text.size())
        return std::nullopt;
    // "1.4.0" and "1.4" are one release.
    return version.normalized();
}

} // namespace

std::optional<UpdateItem> UpdateItem::fromFeed(const QByteArray &document)
{
    // Checked here as well as during the download, so bytes from any source are held to the same
    // limit.
    if (document.size() > maxFeedBytes)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument json = QJsonDocument::fromJson(document, &error);
    if (error.error != QJsonParseError::NoError || !json.isObject())
        return std::nullopt;
    const QJsonObject object = json.object();
    // A version that is not a JSON string reads as empty: {"version":2.1} gives "" and is refused
    // below.
    const QString version = object.value(QLatin1String("version")).toString();
    const QUrl url(object.value(QLatin1String("url")).toString(), QUrl::StrictMode);
    if (!plainVersion(version))
        return std::nullopt;
    // The link is handed to the desktop to open: anything but a web page (a local file,
    // a script) has no business there.
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("https") && scheme != QLatin1String("http")) || !config::isSecureOrLoopback(url))
        return std::nullopt;
    // The version is stored as written, not normalized, so "1.4.0" is shown as "1.4.0".
    return UpdateItem{version, url};
}

bool UpdateItem::isNewerThan(const QString &version) const
{
    const std::optional<QVersionNumber> mine = plainVersion(displayVersionString);
    const std::optional<QVersionNumber> theirs = plainVersion(version);
    // An unreadable offered version is never newer; an unreadable current version makes any
    // readable offer count as newer.
    if (!mine)
        return false;
    if (!theirs)
        return true;
    // Segments are compared by value. For "1.10" against "1.9", 10 beats 9; "1.4.0" against "1.4"
    // normalizes to equal, compares as 0 and is not newer.
    return QVersionNumber::compare(*mine, *theirs) > 0;
}

} // namespace tavi
