// Errors, field mapping, query encoding, token utilities, service configuration,
// discovery documents and ID tokens.
#include "Odavu/KeyedArchiveReader.h"
#include "Odavu/KeyedArchiveWriter.h"
#include "Odavu/ODRClock.h"
#include "Odavu/ODRErrorUtilities.h"
#include "Odavu/ODRException.h"
#include "Odavu/ODRFieldMapping.h"
#include "Odavu/ODRIDToken.h"
#include "Odavu/ODRScopeUtilities.h"
#include "Odavu/ODRServiceConfiguration.h"
#include "Odavu/ODRTokenUtilities.h"
#include "Odavu/ODRURLQueryComponent.h"
#include "testing/Jwt.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

using tavi::Error;
using tavi::testing::jwt;
using tavi::testing::jwtSection;

namespace {
// Parses JSON text into a QVariantMap; text that is not a JSON object yields an empty map, because
// QJsonDocument::fromJson returns a null document whose object() is empty.
QVariantMap json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object().toVariantMap();
}

// A discovery document that passes validation, so each test can remove or replace one field and
// see exactly one failure. It has no registration endpoint, and
// configurationFromDiscoveryAndArchive relies on that when it expects registrationEndpoint() to be
// absent.
QVariantMap validDiscovery()
{
    return json(
        "{\"issuer\":\"https://op.example\",\"authorization_endpoint\":\"https://op.example/auth\","
        "\"token_endpoint\":\"https://op.example/token\",\"jwks_uri\":\"https://op.example/jwks\","
        "\"response_types_supported\":[\"code\"],\"subject_types_supported\":[\"public\"],"
        "\"id_token_signing_alg_values_supported\":[\"RS256\"],\"end_session_endpoint\":\"https://op.example/end\"}");
}
} // namespace

class TestOdavuBasics : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Clears any now-function override after every test function, so a clock fixed in one test
    // cannot change expiry results in the next.
    void cleanup() { ODRClock::setNowFunction({}); }

    // Each row gives an input domain and a raw response body, then the domain, code and localized
    // description the mapping must produce.
    void oauthErrorFromResponse_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<QString>("expectedDomain");
        QTest::addColumn<qint64>("code");
        QTest::addColumn<QString>("description");
        // A known error string maps to its own negative code, and the description joins error and
        // error_description with ": ", so "invalid_grant" and "revoked" give "invalid_grant:
        // revoked".
        QTest::newRow("invalid_grant with a description gives -10 and both texts")
            << ODRErrorDomainOAuthToken << QByteArray("{\"error\":\"invalid_grant\",\"error_description\":\"revoked\"}")
            << ODRErrorDomainOAuthToken << qint64(-10) << QStringLiteral("invalid_grant: revoked");
        // An error string outside the known set falls back to the catch-all code -61440, and the
        // description is the bare string because there is no error_description.
        QTest::newRow("an unknown error string gives -61440 and the string")
            << ODRErrorDomainOAuthAuthorization << QByteArray("{\"error\":\"weird\"}")
            << ODRErrorDomainOAuthAuthorization << qint64(-61440) << QStringLiteral("weird");
        QTest::newRow("an error uri is appended after a dash")
            << ODRErrorDomainOAuthRegistration << QByteArray("{\"error\":\"weird\",\"error_uri\":\"https://e/x\"}")
            << ODRErrorDomainOAuthRegistration << qint64(-61440) << QStringLiteral("weird - https://e/x");
        QTest::newRow("access_denied maps to -4")
            << ODRErrorDomainOAuthAuthorization << QByteArray("{\"error\":\"access_denied\"}")
            << ODRErrorDomainOAuthAuthorization << qint64(-4) << QStringLiteral("access_denied");
        // An empty error string does not become an empty description. It produces the generic
        // "OAuth error: " text, with the empty string and then a fixed reference after the dash.
        QTest::newRow("an empty error string gets the generic text")
            << ODRErrorDomainOAuthToken << QByteArray("{\"error\":\"\"}") << ODRErrorDomainOAuthToken << qint64(-61440)
            << QStringLiteral("OAuth error:  - https://tools.ietf.org/html/rfc6749#section-5.2");
        // A non-string error value is not treated as an OAuth error at all. The result switches to
        // the general domain with code -5 and no description.
        QTest::newRow("a numeric error degrades to general -5")
            << ODRErrorDomainOAuthToken << QByteArray("{\"error\":7}") << ODRErrorDomainGeneral << qint64(-5)
            << QString();
        // The HTTP domain is not one of the three OAuth domains, so even a well-formed
        // invalid_grant degrades to general -5.
        QTest::newRow("a domain that is not an OAuth domain degrades to general -5")
            << ODRErrorDomainHTTP << QByteArray("{\"error\":\"invalid_grant\"}") << ODRErrorDomainGeneral << qint64(-5)
            << QString();
    }

    // OAuth results must keep the whole parsed response under the response key. Degraded results
    // are only checked for having no underlying error, because none was passed in.
    void oauthErrorFromResponse()
    {
        QFETCH(QString, domain);
        QFETCH(QByteArray, response);
        QFETCH(QString, expectedDomain);
        QFETCH(qint64, code);
        QFETCH(QString, description);
        // Converting through toVariantMap gives the same variant types the mapper stores, so the
        // map comparison in userInfo is like for like.
        const QVariantMap parsed = QJsonDocument::fromJson(response).object().toVariantMap();
        const Error error = ODRErrorUtilities::OAuthErrorWithDomain(domain, parsed, std::nullopt);
        QCOMPARE(error.domain, expectedDomain);
        QCOMPARE(error.code, code);
        QCOMPARE(error.userInfo.value(Error::localizedDescriptionKey).toString(), description);
        if (expectedDomain != ODRErrorDomainGeneral)
            QCOMPARE(error.userInfo.value(ODROAuthErrorResponseErrorKey).toMap(), parsed);
        else
            QVERIFY(!error.userInfo.contains(Error::underlyingErrorKey));
    }

    // The HTTP error passed as the underlying error must come back equal through
    // underlyingError(), not just be present.
    void underlyingErrorIsKept()
    {
        const Error http = ODRErrorUtilities::HTTPErrorWithHTTPResponse(400, QByteArray("x"));
        const Error error = ODRErrorUtilities::OAuthErrorWithDomain(ODRErrorDomainOAuthToken,
                                                                    json("{\"error\":\"invalid_grant\"}"), http);
        QCOMPARE(ODRErrorUtilities::underlyingError(error), http);
    }

    // An absent body and an empty body must be kept apart: absent adds no description key, empty
    // adds the key with empty text. A body that is not valid UTF-8 adds no key at all.
    void httpErrorDescription_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("body");
        QTest::addColumn<bool>("hasDescription");
        QTest::addColumn<QString>("description");
        QTest::newRow("no body gives no description") << std::optional<QByteArray>() << false << QString();
        QTest::newRow("an empty body gives the empty text")
            << std::optional<QByteArray>(QByteArray()) << true << QString();
        QTest::newRow("a body that is not UTF-8 gives no description")
            << std::optional<QByteArray>(QByteArray("\xff\xfe\xfd")) << false << QString();
        QTest::newRow("a text body is the description")
            << std::optional<QByteArray>(QByteArray("busy")) << true << QStringLiteral("busy");
    }

    // value() on a missing key also returns an empty QString, so only the contains() check
    // separates "no description" from "empty description". The status 503 is the error code as it
    // stands.
    void httpErrorDescription()
    {
        QFETCH(std::optional<QByteArray>, body);
        QFETCH(bool, hasDescription);
        QFETCH(QString, description);
        const Error error = ODRErrorUtilities::HTTPErrorWithHTTPResponse(503, body);
        QCOMPARE(error.domain, ODRErrorDomainHTTP);
        QCOMPARE(error.code, 503);
        QCOMPARE(error.userInfo.contains(Error::localizedDescriptionKey), hasDescription);
        QCOMPARE(error.userInfo.value(Error::localizedDescriptionKey).toString(), description);
    }

    // A mapped field is copied into the instance only if its type matches. "state" arrives as the
    // number 5 where a String is expected, so it stays in the remainder untouched. "expires_in" is
    // converted and removed, and the unmapped "other" passes through.
    void fieldMappingKeepsWrongTypesInTheRemainder()
    {
        ODRFieldMapping::Map map;
        map.insert(QStringLiteral("state"), {QStringLiteral("_state"), ODRFieldMapping::Type::String});
        map.insert(QStringLiteral("expires_in"),
                   {QStringLiteral("_expiry"), ODRFieldMapping::Type::Date, ODRFieldMapping::dateEpochConversion()});
        QVariantMap instance;
        const QVariantMap remaining = ODRFieldMapping::remainingParametersWithMap(
            map, json("{\"state\":5,\"expires_in\":100.7,\"other\":\"x\"}"), instance);
        QCOMPARE(remaining.value(QStringLiteral("state")).toInt(), 5);
        QCOMPARE(remaining.value(QStringLiteral("other")).toString(), QStringLiteral("x"));
        QVERIFY(!remaining.contains(QStringLiteral("expires_in")));
        QVERIFY(!instance.contains(QStringLiteral("_state")));
        // The epoch conversion drops the fraction: 100.7 becomes 100 seconds after the epoch, in
        // UTC.
        QCOMPARE(instance.value(QStringLiteral("_expiry")).toDateTime(), QDateTime::fromSecsSinceEpoch(100, Qt::UTC));
    }

    // JSON true arrives as a bool QVariant and must not count as a number. The since-now
    // conversion therefore returns it unchanged instead of turning it into a date.
    void jsonBooleansAreNotNumbers()
    {
        QVERIFY(!ODRFieldMapping::isNumber(json("{\"b\":true}").value(QStringLiteral("b"))));
        QCOMPARE(ODRFieldMapping::dateSinceNowConversion()(QVariant(true)), QVariant(true));
    }

    // Covers repeated names and decoding rules. "a" keeps both values in order. "+" decodes to a
    // space. "c" with no "=" has no values at all. %2B decodes to a literal "+", not a space. A
    // percent-encoded URL comes back whole.
    void queryParsing()
    {
        const ODRURLQueryComponent query(QUrl(QStringLiteral("x:/cb?a=1&a=2&b=x+y&c&q=%2B&u=https%3A%2F%2Fh%2Fp")));
        QCOMPARE(query.valuesForParameter(QStringLiteral("a")),
                 QStringList({QStringLiteral("1"), QStringLiteral("2")}));
        QCOMPARE(query.valuesForParameter(QStringLiteral("b")), QStringList{QStringLiteral("x y")});
        QCOMPARE(query.valuesForParameter(QStringLiteral("c")), std::nullopt);
        QCOMPARE(query.valuesForParameter(QStringLiteral("q")), QStringList{QStringLiteral("+")});
        QCOMPARE(query.valuesForParameter(QStringLiteral("u")), QStringList{QStringLiteral("https://h/p")});
        // In the dictionary form a name with one value is a plain QString, while a name with
        // several values becomes a list.
        const QVariantMap dictionary = query.dictionaryValue();
        QCOMPARE(dictionary.value(QStringLiteral("b")).metaType().id(), QMetaType::QString);
        QCOMPARE(dictionary.value(QStringLiteral("a")).toStringList(),
                 QStringList({QStringLiteral("1"), QStringLiteral("2")}));
        // A URL with no query yields no parameters rather than one empty one.
        QVERIFY(ODRURLQueryComponent(QUrl(QStringLiteral("https://h/p"))).parameters().isEmpty());
    }

    // Values of one name are emitted together at the position where that name first appeared, so
    // adding v, u, v gives v, v, u. Inside values, "+", space, "&" and "=" are percent-encoded,
    // "é" becomes its UTF-8 escapes, and ":", "/" and "?" stay literal.
    void queryEncoding()
    {
        ODRURLQueryComponent query;
        query.addParameter(QStringLiteral("v"), QStringLiteral("a+b c&d"));
        query.addParameter(QStringLiteral("u"), QStringLiteral("x:/y?z=1"));
        query.addParameter(QStringLiteral("v"), QStringLiteral("é"));
        QCOMPARE(query.URLEncodedParameters(), QStringLiteral("v=a%2Bb%20c%26d&v=%C3%A9&u=x:/y?z%3D1"));
        // The old query "old=1" is dropped, while scheme, host, port 8, path and fragment "#f" are
        // kept around the new query.
        const QUrl url = query.URLByReplacingQueryInURL(QUrl(QStringLiteral("https://h:8/p?old=1#f")));
        QCOMPARE(url.toString(QUrl::FullyEncoded),
                 QStringLiteral("https://h:8/p?v=a%2Bb%20c%26d&v=%C3%A9&u=x:/y?z%3D1#f"));
        // Parsing the produced URL gives back the original values, so the encoder and the parser
        // invert each other for these characters.
        const ODRURLQueryComponent back(url);
        QCOMPARE(back.valuesForParameter(QStringLiteral("v")),
                 QStringList({QStringLiteral("a+b c&d"), QStringLiteral("é")}));
        QCOMPARE(back.valuesForParameter(QStringLiteral("u")), QStringList{QStringLiteral("x:/y?z=1")});
    }

    // Redaction cases: absent stays absent and empty stays empty. Eight characters or fewer are
    // replaced completely. Nine characters keep the first six and then "...[redacted]". Form
    // encoding turns a space into "+" and ":" into %3A, percent-encodes "~", and leaves "*", "-",
    // "." and "_" alone.
    void tokenUtilities()
    {
        QCOMPARE(ODRTokenUtilities::redact(std::optional<QString>()), std::nullopt);
        QCOMPARE(ODRTokenUtilities::redact(QString()), QString());
        QCOMPARE(ODRTokenUtilities::redact(QStringLiteral("12345678")), QStringLiteral("[redacted]"));
        QCOMPARE(ODRTokenUtilities::redact(QStringLiteral("123456789")), QStringLiteral("123456...[redacted]"));
        QCOMPARE(ODRTokenUtilities::formUrlEncode(QStringLiteral("a b:c")), QStringLiteral("a+b%3Ac"));
        QCOMPARE(ODRTokenUtilities::formUrlEncode(QStringLiteral("~*-._")), QStringLiteral("%7E*-._"));
        QCOMPARE(ODRTokenUtilities::formUrlEncode(QString()), QString());
        // Checks the URL-safe alphabet and that no "=" padding is written.
        QCOMPARE(ODRTokenUtilities::encodeBase64urlNoPadding(QByteArray("\xfb\xff")), QStringLiteral("-_8"));
        // A known answer computed with another SHA-256 implementation.
        QCOMPARE(ODRTokenUtilities::encodeBase64urlNoPadding(
                     ODRTokenUtilities::sha256(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFXjBGjAo"))),
                 QStringLiteral("iuhNWXT2g7-Ym1y4H2jUhU8F5fvv6nxUwLG8w7lgOds"));
        // Each call draws 32 random bytes, and 32 bytes in unpadded base64url are 43 characters
        // (32 × 4 / 3 rounded up). The result is optional, so both draws must succeed, and two
        // draws must differ.
        const auto a = ODRTokenUtilities::randomURLSafeStringWithSize(32);
        const auto b = ODRTokenUtilities::randomURLSafeStringWithSize(32);
        QVERIFY(a && b);
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{43}$")).match(*a).hasMatch());
        QVERIFY(*a != *b);
    }

    // Scopes are joined by single spaces. Splitting does not merge separators, so a double space
    // yields an empty entry between "a" and "b". An empty scope in the array throws.
    void scopes()
    {
        QCOMPARE(ODRScopeUtilities::scopesWithArray({ODRScopeOpenID, ODRScopeEmail}), QStringLiteral("openid email"));
        QCOMPARE(ODRScopeUtilities::scopesArrayWithString(QStringLiteral("a  b")),
                 QStringList({QStringLiteral("a"), QString(), QStringLiteral("b")}));
        QVERIFY_THROWS_EXCEPTION(ODRException, ODRScopeUtilities::scopesWithArray({QString()}));
    }

    void aScopeWithAnIllegalCharacterIsRefused_data()
    {
        QTest::addColumn<QString>("scope");
        QTest::newRow("a double quote is illegal") << QStringLiteral("a\"b");
        QTest::newRow("a backslash is illegal") << QStringLiteral("a\\b");
        QTest::newRow("a space inside one scope is illegal") << QStringLiteral("a b");
    }

    // Each row puts one bad scope after a valid "openid". The check must still reject the whole
    // array and report this exact reason.
    void aScopeWithAnIllegalCharacterIsRefused()
    {
        QFETCH(QString, scope);
        try {
            ODRScopeUtilities::scopesWithArray({ODRScopeOpenID, scope});
            QFAIL("accepted a scope with an illegal character");
        } catch (const ODRException &e) {
            QCOMPARE(e.reason(), QStringLiteral("Found illegal character in scope string."));
        }
    }

    // Each row removes some keys and overrides others, then gives the only description the
    // validator may report.
    void discoveryValidation_data()
    {
        QTest::addColumn<QStringList>("remove");
        QTest::addColumn<QVariantMap>("replace");
        QTest::addColumn<QString>("description");
        QTest::newRow("a missing jwks_uri is named")
            << QStringList{QStringLiteral("jwks_uri")} << QVariantMap() << QStringLiteral("Missing field: jwks_uri");
        // When both are missing, only issuer is named. Validation stops at the first missing field
        // and checks issuer before jwks_uri.
        QTest::newRow("of issuer and jwks_uri the issuer is named first")
            << QStringList{QStringLiteral("jwks_uri"), QStringLiteral("issuer")} << QVariantMap()
            << QStringLiteral("Missing field: issuer");
        QTest::newRow("an unparsable token endpoint is invalid")
            << QStringList() << QVariantMap{{QStringLiteral("token_endpoint"), QStringLiteral("ht tp://bad")}}
            << QStringLiteral("Invalid URL: token_endpoint");
    }

    // insert(replace) overwrites existing keys. A failed fromDictionary returns empty and fills
    // the error with the general domain and the invalid-discovery code.
    void discoveryValidation()
    {
        QFETCH(QStringList, remove);
        QFETCH(QVariantMap, replace);
        QFETCH(QString, description);
        QVariantMap document = validDiscovery();
        for (const QString &key : remove)
            document.remove(key);
        document.insert(replace);
        Error error;
        QVERIFY(!ODRServiceDiscovery::fromDictionary(document, &error));
        QCOMPARE(error.domain, ODRErrorDomainGeneral);
        QCOMPARE(error.code, ODRGeneralErrorInvalidDiscoveryDocument);
        QCOMPARE(error.localizedDescription(), description);
    }

    // A bad authorization_endpoint does not stop fromDictionary, unlike a bad token_endpoint, so
    // the reader returns nullopt for it instead. With no explicit values in the document,
    // request_uri support reads as true and claims support reads as false.
    void discoveryReaders()
    {
        QVariantMap document = validDiscovery();
        document.insert(QStringLiteral("authorization_endpoint"), QStringLiteral("ht tp://bad"));
        const auto discovery = ODRServiceDiscovery::fromDictionary(document);
        QVERIFY(discovery);
        QCOMPARE(discovery->authorizationEndpoint(), std::nullopt);
        QCOMPARE(discovery->tokenEndpoint(), QUrl(QStringLiteral("https://op.example/token")));
        QVERIFY(discovery->requestURIParameterSupported());
        QVERIFY(!discovery->claimsParameterSupported());
        QCOMPARE(discovery->responseTypesSupported().toStringList(), QStringList{QStringLiteral("code")});

        // fromJSON separates two failures. A JSON array gets its own message. Unparsable text gets
        // the deserialization code, with the parser's error attached as the underlying error.
        Error error;
        QVERIFY(!ODRServiceDiscovery::fromJSON(QStringLiteral("[1]"), &error));
        QCOMPARE(error.localizedDescription(), QStringLiteral("Discovery document isn't a dictionary"));
        QVERIFY(!ODRServiceDiscovery::fromJSON(QStringLiteral("{nope"), &error));
        QCOMPARE(error.code, ODRGeneralErrorJSONDeserialization);
        QVERIFY(ODRErrorUtilities::underlyingError(error));
    }

    // Issuer and end-session endpoint come from the discovery document. The round trip goes
    // archive, bytes, a reader that accepts only this class name, then decode, and the result must
    // equal the original.
    void configurationFromDiscoveryAndArchive()
    {
        const auto discovery = ODRServiceDiscovery::fromDictionary(validDiscovery());
        const ODRServiceConfiguration configuration(*discovery);
        QCOMPARE(configuration.issuer(), QUrl(QStringLiteral("https://op.example")));
        QCOMPARE(configuration.endSessionEndpoint(), QUrl(QStringLiteral("https://op.example/end")));
        QCOMPARE(configuration.registrationEndpoint(), std::nullopt);

        const QByteArray data = configuration.archive().archivedData();
        const auto reader = tavi::KeyedArchiveReader::fromArchivedData(data, {ODRServiceConfiguration::className});
        QVERIFY(reader);
        const auto decoded = ODRServiceConfiguration::decodeWithCoder(*reader);
        QVERIFY(decoded);
        QCOMPARE(*decoded, configuration);

        // The two-URL constructor leaves issuer and discovery absent. The description prints
        // "(null)" for every absent endpoint and for the document.
        const ODRServiceConfiguration plain(QUrl(QStringLiteral("https://a/auth")),
                                            QUrl(QStringLiteral("https://a/token")));
        QCOMPARE(plain.issuer(), std::nullopt);
        QCOMPARE(plain.discoveryDocument(), std::nullopt);
        QCOMPARE(plain.description(),
                 QStringLiteral("ODRServiceConfiguration authorizationEndpoint: https://a/auth, tokenEndpoint: "
                                "https://a/token, registrationEndpoint: (null), endSessionEndpoint: (null), "
                                "discoveryDocument: [(null)]"));
    }

    // An archive holding only the authorization endpoint decodes to nothing, because the token
    // endpoint is required.
    void archiveWithoutTokenEndpointDecodesToNothing()
    {
        tavi::KeyedArchiveWriter writer(ODRServiceConfiguration::className);
        writer.encodeURL(QStringLiteral("authorizationEndpoint"), QUrl(QStringLiteral("https://a/auth")));
        const auto reader =
            tavi::KeyedArchiveReader::fromArchivedData(writer.archivedData(), {ODRServiceConfiguration::className});
        QVERIFY(reader);
        QCOMPARE(ODRServiceConfiguration::decodeWithCoder(*reader), std::nullopt);
    }

    // Writes each discovery field as its own top-level plist entry instead of a nested document.
    // decodeWithCoder must still rebuild the same dictionary from that layout.
    void discoveryOlderArchiveLayoutIsRead()
    {
        tavi::KeyedArchiveWriter writer(ODRServiceDiscovery::className);
        const QVariantMap document = validDiscovery();
        for (auto it = document.begin(); it != document.end(); ++it)
            writer.encodePlist(it.key(), it.value());
        const auto reader =
            tavi::KeyedArchiveReader::fromArchivedData(writer.archivedData(), {ODRServiceDiscovery::className});
        const auto decoded = ODRServiceDiscovery::decodeWithCoder(*reader);
        QVERIFY(decoded);
        QCOMPARE(decoded->discoveryDictionary(), document);
    }

    // The reader refuses unparsable bytes with the corrupt-data code, a well-formed archive whose
    // class is not in the allowed list, and empty input.
    void archiveRejectsBadBytesAndOtherClasses()
    {
        Error error;
        QVERIFY(!tavi::KeyedArchiveReader::fromArchivedData(QByteArray("\xa1\x61"),
                                                            {ODRServiceConfiguration::className}, &error));
        QCOMPARE(error.code, tavi::KeyedArchiveReader::errorCodeCorruptData);
        const QByteArray other = tavi::KeyedArchiveWriter(QStringLiteral("Other")).archivedData();
        QVERIFY(!tavi::KeyedArchiveReader::fromArchivedData(other, {ODRServiceConfiguration::className}));
        QVERIFY(!tavi::KeyedArchiveReader::fromArchivedData(QByteArray(), {ODRServiceConfiguration::className}));
    }

    // Tokens are built with the testing helpers. A row with two sections and no signature is
    // expected to decode, so decoding does not need the signature.
    void idTokenDecoding_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("valid");
        // Claims shared by several rows; exp 100.7 also exercises conversion of a fractional
        // expiry.
        const QByteArray base = "\"iss\":\"https://op.example\",\"sub\":\"u1\",\"exp\":100.7,\"iat\":50";
        QTest::newRow("two sections without a signature decode")
            << jwtSection("{}") + QLatin1Char('.') + jwtSection("{" + base + ",\"aud\":\"c\"}") << true;
        QTest::newRow("an audience number fails") << jwt("{" + base + ",\"aud\":3}") << false;
        QTest::newRow("an expiry given as a string fails")
            << jwt("{\"iss\":\"https://op.example\",\"sub\":\"u\",\"aud\":\"c\",\"exp\":\"100\",\"iat\":1}") << false;
        QTest::newRow("a missing issued-at fails")
            << jwt("{\"iss\":\"https://op.example\",\"sub\":\"u\",\"aud\":\"c\",\"exp\":1}") << false;
        QTest::newRow("claims that are an array fail") << jwt("[1]") << false;
        QTest::newRow("claims that are not JSON fail") << jwt("{nope") << false;
        // A five-character section is 1 modulo 4, a length no base64url text can have, so decoding
        // must fail there rather than read partial bytes.
        QTest::newRow("a section of length 1 modulo 4 fails") << jwtSection("{}") + QStringLiteral(".abcde.x") << false;
        QTest::newRow("one section fails") << jwtSection("{}") << false;
    }

    void idTokenDecoding()
    {
        QFETCH(QString, token);
        QFETCH(bool, valid);
        // Only success or failure is compared here; the claim values are checked in idTokenClaims.
        QCOMPARE(ODRIDToken::fromIDTokenString(token).has_value(), valid);
    }

    // A single string audience "c" comes back as a one-element list. exp 100.7 truncates to 100
    // seconds. An absent nonce reads as nullopt. Claims with no fixed reader, such as email, stay
    // reachable through claims().
    void idTokenClaims()
    {
        const auto token = ODRIDToken::fromIDTokenString(
            jwt("{\"iss\":\"https://"
                "op.example\",\"sub\":\"u1\",\"aud\":\"c\",\"exp\":100.7,\"iat\":50,\"email\":\"a@b\"}"));
        QVERIFY(token);
        QCOMPARE(token->audience(), QStringList{QStringLiteral("c")});
        QCOMPARE(token->expiresAt(), QDateTime::fromSecsSinceEpoch(100, Qt::UTC));
        QCOMPARE(token->nonce(), std::nullopt);
        QCOMPARE(token->issuer(), QUrl(QStringLiteral("https://op.example")));
        QCOMPARE(token->claims().value(QStringLiteral("email")).toString(), QStringLiteral("a@b"));
    }

    // The payload is missing its closing brace, so parsing fails. The expected warning must end
    // right after the character count, so any message that echoed the payload text would not
    // match, and QTest fails when an ignored message never arrives.
    void idTokenParseFailureLogsNoPayload()
    {
        const QString secretPayload = jwtSection("{\"email\":\"secret@example.org\"");
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("parsing token payload of \\d+ characters$")));
        QVERIFY(!ODRIDToken::parseJWTSection(secretPayload));
    }
};

// Runs the tests under a QCoreApplication with no GUI.
QTEST_GUILESS_MAIN(TestOdavuBasics)
#include "tst_odavu_basics.moc"
