#pragma once

#include "Odavu/KeyedArchiveReader.h"
#include "Odavu/KeyedArchiveWriter.h"

#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

// The signed-in user's basic profile. Immutable: copies share the one object.
class RRDProfileData {
public:
    static inline const QString className = QStringLiteral("RRDProfileData");

    RRDProfileData(std::optional<QString> email, std::optional<QString> name, std::optional<QString> givenName,
                   std::optional<QString> familyName, std::optional<QUrl> imageURL);

    const std::optional<QString> &email() const { return m_email; }
    const std::optional<QString> &name() const { return m_name; }
    const std::optional<QString> &givenName() const { return m_givenName; }
    const std::optional<QString> &familyName() const { return m_familyName; }
    const std::optional<QUrl> &imageURL() const { return m_imageURL; }
    bool hasImage() const { return m_imageURL.has_value(); }

    // The avatar at `dimension` pixels: the image service's size suffix, else "sz".
    std::optional<QUrl> imageURLWithDimension(quint64 dimension) const;
    // Only the host and the first path segment decide, not text anywhere in the URL.
    static bool isFIFEAvatarURL(const QUrl &url);

    tavi::KeyedArchiveWriter archive() const;
    static std::shared_ptr<const RRDProfileData> decodeWithCoder(const tavi::KeyedArchiveReader &coder);

private:
    std::optional<QString> m_email;
    std::optional<QString> m_name;
    std::optional<QString> m_givenName;
    std::optional<QString> m_familyName;
    std::optional<QUrl> m_imageURL;
};

using RRDProfileDataPtr = std::shared_ptr<const RRDProfileData>;
