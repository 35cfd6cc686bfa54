/*
 * Holds the profile fields as given, builds sized avatar URLs, and writes and reads the fields
 * through keyed archives. When decoding, a "picture" string takes the place of "image_url" if both
 * are present.
 */
#include "RiziriRuriDe/RRDProfileData.h"

#include <QRegularExpression>
#include <QUrlQuery>

RRDProfileData::RRDProfileData(std::optional<QString> email, std::optional<QString> name,
                               std::optional<QString> givenName, std::optional<QString> familyName,
                               std::optional<QUrl> imageURL)
    : m_email(std::move(email)),
      m_name(std::move(name)),
      m_givenName(std::move(givenName)),
      m_familyName(std::move(familyName)),
      m_imageURL(std::move(imageURL))
{
}

bool RRDProfileData::isFIFEAvatarURL(const QUrl &url)
{
    // Anchored at both ends and matched against the lowercased host, so the whole host must fit; a
    // host that merely contains such a name does not.
    static const QRegularExpression host(QStringLiteral("^lh[0-9]+(-[a-z0-9]+)?\\.googleusercontent\\.com$"));
    static const QRegularExpression path(QStringLiteral("^/a-?/"));
    if (!host.isValid() || !path.isValid())
        return false;
    return host.match(url.host().toLower()).hasMatch() && path.match(url.path()).hasMatch();
}

std::optional<QUrl> RRDProfileData::imageURLWithDimension(quint64 dimension) const
{
    if (!m_imageURL)
        return std::nullopt;
    QUrl url = *m_imageURL;
    if (isFIFEAvatarURL(url)) {
        // Everything from the first '=' in the path is dropped, so an existing size suffix is
        // replaced, not stacked: "/a/xyz=s96-c" with dimension 200 becomes "/a/xyz=s200".
        static const QRegularExpression suffix(QStringLiteral("=.*"));
        QString path = url.path();
        path.remove(suffix);
        url.setPath(QStringLiteral("%1=s%2").arg(path).arg(dimension));
    } else {
        // Any other URL gets a new query holding only sz, so its existing query items are
        // replaced.
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("sz"), QString::number(dimension));
        url.setQuery(query);
    }
    return url;
}

tavi::KeyedArchiveWriter RRDProfileData::archive() const
{
    // The keys written here are the ones decodeWithCoder reads; "picture" is only ever read.
    tavi::KeyedArchiveWriter coder(className);
    coder.encodeString(QStringLiteral("email"), m_email);
    coder.encodeString(QStringLiteral("name"), m_name);
    coder.encodeString(QStringLiteral("given_name"), m_givenName);
    coder.encodeString(QStringLiteral("family_name"), m_familyName);
    coder.encodeURL(QStringLiteral("image_url"), m_imageURL);
    return coder;
}

std::shared_ptr<const RRDProfileData> RRDProfileData::decodeWithCoder(const tavi::KeyedArchiveReader &coder)
{
    std::optional<QUrl> image = coder.decodeURL(QStringLiteral("image_url"));
    if (const auto picture = coder.decodeString(QStringLiteral("picture")))
        image = QUrl(*picture);
    return std::make_shared<const RRDProfileData>(
        coder.decodeString(QStringLiteral("email")), coder.decodeString(QStringLiteral("name")),
        coder.decodeString(QStringLiteral("given_name")), coder.decodeString(QStringLiteral("family_name")), image);
}
