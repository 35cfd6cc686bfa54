/*
 * Turns a dot-separated ID token string into an ODRIDToken by decoding its first two sections from
 * unpadded base64url into JSON objects. The header and claims are kept as raw maps. The claims are
 * also run through a static field table that renames known claims to internal underscore keys and
 * converts their types. Parsing fails unless the issuer, subject, audience, expiry and issued-at
 * claims all land in the converted fields. Any third section is never read.
 */
#include "Odavu/ODRIDToken.h"

#include "Odavu/ODRLog.h"

#include <QJsonDocument>
#include <QJsonObject>

// Defines the logging category that parseJWTSection warns through.
Q_LOGGING_CATEGORY(lcOdavu, "tavi.odavu")

const ODRFieldMapping::Map &ODRIDToken::fieldMap()
{
    // The table is built once by the lambda on first use, and the returned reference stays valid
    // for the life of the program.
    static const ODRFieldMapping::Map map = [] {
        // The same conversion object serves both date claims, exp and iat.
        const auto epoch = ODRFieldMapping::dateEpochConversion();
        ODRFieldMapping::Map m;
        m.insert(QStringLiteral("iss"),
                 {QStringLiteral("_issuer"), ODRFieldMapping::Type::URL, ODRFieldMapping::URLConversion()});
        m.insert(QStringLiteral("sub"), {QStringLiteral("_subject"), ODRFieldMapping::Type::String});
        m.insert(QStringLiteral("aud"),
                 {QStringLiteral("_audience"), ODRFieldMapping::Type::Array, [](const QVariant &v) -> QVariant {
                      // The audience claim may arrive as a single string or as an array, so it is
                      // normalised to a list. For example, "abc" becomes ["abc"], and any other
                      // type becomes an invalid QVariant.
                      const int id = v.metaType().id();
                      if (id == QMetaType::QVariantList || id == QMetaType::QStringList)
                          return v;
                      if (id == QMetaType::QString)
                          return QVariantList{v};
                      return QVariant();
                  }});
        m.insert(QStringLiteral("exp"), {QStringLiteral("_expiresAt"), ODRFieldMapping::Type::Date, epoch});
        m.insert(QStringLiteral("iat"), {QStringLiteral("_issuedAt"), ODRFieldMapping::Type::Date, epoch});
        m.insert(QStringLiteral("nonce"), {QStringLiteral("_nonce"), ODRFieldMapping::Type::String});
        return m;
    }();
    return map;
}

// Turns the URL-safe alphabet back into the standard one and pads to a multiple of four before
// decoding. For example, "YWI" becomes "YWI=" and decodes to "ab".
std::optional<QByteArray> ODRIDToken::base64urlNoPaddingDecode(const QString &text)
{
    QByteArray bytes = text.toLatin1();
    bytes.replace('-', '+');
    bytes.replace('_', '/');
    while (bytes.size() % 4 != 0)
        bytes.append('=');
    // AbortOnBase64DecodingErrors makes a stray character fail the decode instead of being
    // skipped.
    auto result = QByteArray::fromBase64Encoding(bytes, QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

// Returns nullopt on bad base64, on malformed JSON, or on valid JSON whose top level is not an
// object, such as an array.
std::optional<QVariantMap> ODRIDToken::parseJWTSection(const QString &section)
{
    const auto bytes = base64urlNoPaddingDecode(section);
    if (!bytes)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        // The payload holds personal data: only its length goes to the log.
        qCWarning(lcOdavu).noquote() << QStringLiteral("Error %1 parsing token payload of %2 characters")
                                            .arg(error.errorString())
                                            .arg(section.size());
        return std::nullopt;
    }
    if (!document.isObject())
        return std::nullopt;
    return document.object().toVariantMap();
}

// An empty string splits into one section and fails here. Sections after the second are ignored.
std::optional<ODRIDToken> ODRIDToken::fromIDTokenString(const QString &idToken)
{
    const QStringList sections = idToken.split(QLatin1Char('.'));
    if (sections.size() < 2)
        return std::nullopt;
    auto header = parseJWTSection(sections.at(0));
    auto claims = parseJWTSection(sections.at(1));
    if (!header || !claims)
        return std::nullopt;
    ODRIDToken token;
    token.m_header = *header;
    token.m_claims = *claims;
    // The claims not in the table are dropped from the return value here, but they stay reachable
    // through m_claims.
    ODRFieldMapping::remainingParametersWithMap(fieldMap(), *claims, token.m_fields);
    // The nonce is the only mapped claim that may be absent. A token missing any of these five
    // internal keys yields nullopt.
    for (const char *required : {"_issuer", "_subject", "_audience", "_expiresAt", "_issuedAt"})
        if (!token.m_fields.contains(QLatin1String(required)))
            return std::nullopt;
    return token;
}
