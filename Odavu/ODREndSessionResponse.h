/*
 * Holds the parameters from the logout redirect next to the request that caused them.
 */
#pragma once

#include "Odavu/ODREndSessionRequest.h"
#include "Odavu/ODRFieldMapping.h"

// What came back on the post-logout redirect.
class ODREndSessionResponse {
public:
    static inline const QString className = QStringLiteral("ODREndSessionResponse");

    // Splits the parameters into the mapped state and the rest.
    ODREndSessionResponse(ODREndSessionRequest request, const QVariantMap &parameters);
    static const ODRFieldMapping::Map &fieldMap();

    const ODREndSessionRequest &request() const { return m_request; }
    // Reads "_state", the key that fieldMap() maps "state" to.
    std::optional<QString> state() const { return ODRFieldMapping::string(m_fields, QStringLiteral("_state")); }
    const QVariantMap &additionalParameters() const { return m_additionalParameters; }

    QString description() const;

    tavi::KeyedArchiveWriter archive() const;
    static std::optional<ODREndSessionResponse> decodeWithCoder(const tavi::KeyedArchiveReader &coder);

    // Compares request, mapped fields and additional parameters.
    bool operator==(const ODREndSessionResponse &other) const = default;

private:
    ODREndSessionRequest m_request;
    QVariantMap m_fields;
    QVariantMap m_additionalParameters;
};
