#pragma once

#include "platform/core/Error.h"

#include "KVSSessionFetcher/UrlResponse.h"
#include "VazaraVudorazev/VZVSecureCoding.h"

#include <QMetaType>

#include <optional>

namespace VAD {

// A failed HTTP answer of the service: an error of the client's domain (code 0)
// whose user info holds the failure reason, and which still carries the response and
// its body for whoever needs the status. It archives under "HTTPResponse" and "data",
// and a copy is a new error made from the same response and body.
class VADIrivoHTTPError : public VZV::VZVSecureCoding {
public:
    static inline const QString kClassName = QStringLiteral("VADIrivoHTTPError");

    VADIrivoHTTPError() = default;
    VADIrivoHTTPError(tavi::net::UrlResponse response, QByteArray data);

    const tavi::net::UrlResponse &HTTPResponse() const { return m_HTTPResponse; }
    const QByteArray &data() const { return m_data; }
    VADIrivoHTTPError copy() const { return VADIrivoHTTPError(m_HTTPResponse, m_data); }
    // The error value the client's promises reject with.
    tavi::Error error() const;

    QString className() const override { return kClassName; }
    QCborMap encodeWithCoder() const override;
    // Refuses a record without "HTTPResponse".
    static VZV::VZVObjectClass objectClass();

    // The error value for this response; its user info is the failure reason, plus the
    // carrier of this object that the functions below read.
    static tavi::Error initWithHTTPResponse(const tavi::net::UrlResponse &response, const QByteArray &data);
    static QVariantMap userInfoWithHTTPResponse(const tavi::net::UrlResponse &response, const QByteArray &data);

    // The HTTP error an error value carries, nothing for any other error.
    static std::optional<VADIrivoHTTPError> fromError(const tavi::Error &error);
    static bool isHTTPError(const tavi::Error &error);
    // The status of an HTTP error, nothing for any other error.
    static std::optional<int> statusCode(const tavi::Error &error);
    static QByteArray data(const tavi::Error &error);

    bool operator==(const VADIrivoHTTPError &other) const
    {
        return m_HTTPResponse == other.m_HTTPResponse && m_data == other.m_data;
    }

private:
    tavi::net::UrlResponse m_HTTPResponse;
    QByteArray m_data;
};

} // namespace VAD

Q_DECLARE_METATYPE(VAD::VADIrivoHTTPError)
