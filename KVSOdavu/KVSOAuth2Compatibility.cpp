/*
 * Converts a session to and from the older one-line persistence string. Writing collects the
 * access token from the last token response, the refresh token and scope from the auth state and
 * the identity fields from the session, then escapes and joins the pairs that have a value.
 * Reading decodes the pairs and checks the redirect URI. It rebuilds an authorization response and
 * a token response from the same decoded map, and marks the new state for refresh before wrapping
 * it in a session.
 */
#include "KVSOdavu/KVSOAuth2Compatibility.h"

#include "KVSOdavu/KVSAuthSession.h"
#include "KVSOdavu/KVSGoogleHosts.h"
#include "KVSOdavu/KVSKeychainError.h"
#include "Odavu/ODRAuthorizationRequest.h"
#include "Odavu/ODRAuthorizationResponse.h"
#include "Odavu/ODRTokenRequest.h"
#include "Odavu/ODRTokenResponse.h"

#include <QStringDecoder>

namespace {

// Decodes %XX escapes byte by byte and then reads the bytes as UTF-8, so "a%40b" gives "a@b". A
// '%' without two hex digits after it, or bytes that are not valid UTF-8 such as a lone "%FF",
// gives nullopt. Every other character, '+' included, passes through unchanged.
std::optional<QString> percentDecoded(const QString &text)
{
    // Working on UTF-8 bytes lets the escapes of a multi-byte character be joined before the text
    // is decoded.
    const QByteArray bytes = text.toUtf8();
    QByteArray out;
    out.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (bytes.at(i) != '%') {
            out.append(bytes.at(i));
            continue;
        }
        // A truncated escape is caught first: in "ab%4" (size 4), i is 2 and i + 2 reaches the
        // size.
        if (i + 2 >= bytes.size() || !isxdigit(static_cast<unsigned char>(bytes.at(i + 1))) ||
            !isxdigit(static_cast<unsigned char>(bytes.at(i + 2))))
            return std::nullopt;
        // Two hex digits give a byte in 0..255. The i += 2 below, plus the loop's ++i, moves past
        // the whole escape.
        out.append(static_cast<char>(QByteArray(bytes.mid(i + 1, 2)).toInt(nullptr, 16)));
        i += 2;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString decoded = decoder.decode(out);
    if (decoder.hasError())
        return std::nullopt;
    return decoded;
}

} // namespace

QUrl KVSOAuth2Compatibility::googleTokenURL()
{
    return KVSGoogleHosts::resolved(KVSGoogleHosts::current().apiServer, QStringLiteral("/oauth2/v4/token"));
}

std::optional<QString> KVSOAuth2Compatibility::persistenceResponseStringForAuthSession(const KVSAuthSession &session)
{
    const auto &state = session.authState();
    std::optional<QString> accessToken;
    if (const auto token = state->lastTokenResponse())
        accessToken = token->accessToken();
    // Kept in ascending key order.
    const std::pair<QString, std::optional<QString>> pairs[] = {
        {QStringLiteral("access_token"), accessToken},
        {QStringLiteral("refresh_token"), state->refreshToken()},
        {QStringLiteral("scope"), state->scope()},
        {QStringLiteral("serviceProvider"), session.serviceProvider()},
        {QStringLiteral("userEmail"), session.userEmailValue()},
        {QStringLiteral("userEmailIsVerified"), session.storedUserEmailIsVerified()},
        {QStringLiteral("userID"), session.userID()},
    };
    QStringList parts;
    for (const auto &[key, value] : pairs) {
        if (!value)
            continue;
        // The default toPercentEncoding leaves only letters, digits and - . _ ~ bare, so "a/b:c"
        // becomes "a%2Fb%3Ac". The result is ASCII, so fromLatin1 is exact.
        parts.append(QString::fromLatin1(QUrl::toPercentEncoding(key)) + u'=' +
                     QString::fromLatin1(QUrl::toPercentEncoding(*value)));
    }
    // A session with no present value gives nullopt rather than an empty string.
    if (parts.isEmpty())
        return std::nullopt;
    return parts.join(u'&');
}

QMap<QString, QString> KVSOAuth2Compatibility::parsePairs(const QString &persistenceString)
{
    QMap<QString, QString> pairs;
    // The key is the first piece and the value the last, so "a=b=c" gives a→c and "abc" gives
    // abc→abc.
    for (const QString &component : persistenceString.split(u'&')) {
        const QStringList parts = component.split(u'=');
        const auto key = percentDecoded(parts.first());
        const auto value = percentDecoded(parts.last());
        // A component whose key or value fails to decode is dropped. QMap::insert would overwrite,
        // so the contains check keeps the first value: "k=1&k=2" gives k→1.
        if (!key || !value || pairs.contains(*key))
            continue;
        pairs.insert(*key, *value);
    }
    return pairs;
}

std::shared_ptr<KVSAuthSession>
KVSOAuth2Compatibility::authSessionForPersistenceString(const QString &persistenceString, const QUrl &tokenURL,
                                                        const QString &redirectURI, const QString &clientID,
                                                        const std::optional<QString> &clientSecret, tavi::Error *error)
{
    const QMap<QString, QString> pairs = parsePairs(persistenceString);
    const QUrl redirectURL(redirectURI, QUrl::StrictMode);
    // An empty or not strictly valid redirect URI stops the rebuild with nullptr; the error
    // reports the URI when a pointer is given.
    if (redirectURI.isEmpty() || !redirectURL.isValid()) {
        if (error)
            *error = KVSKeychainError::redirectURINotURL(redirectURI);
        return nullptr;
    }
    // Absent keys stay nullopt, so missing fields are passed on as absent rather than as empty
    // strings.
    const auto value = [&](const QString &key) -> std::optional<QString> {
        const auto it = pairs.constFind(key);
        return it == pairs.constEnd() ? std::nullopt : std::optional<QString>(*it);
    };
    // Every decoded pair, identity fields included, becomes a parameter of both responses below.
    QVariantMap parameters;
    for (auto it = pairs.cbegin(); it != pairs.cend(); ++it)
        parameters.insert(it.key(), it.value());

    // The one token URL is given as both the authorization and the token endpoint.
    const ODRServiceConfiguration configuration(tokenURL, tokenURL);
    const ODRAuthorizationRequest authorizationRequest(
        configuration, clientID, clientSecret, value(QStringLiteral("scope")), redirectURL, QStringLiteral("code"),
        std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    const ODRAuthorizationResponse authorizationResponse(authorizationRequest, parameters);
    // scope and refresh_token reach the token request through its own arguments, so they are taken
    // out of the extra parameters.
    QVariantMap extra = parameters;
    extra.remove(QStringLiteral("scope"));
    extra.remove(QStringLiteral("refresh_token"));
    const ODRTokenRequest tokenRequest(configuration, QStringLiteral("token"), std::nullopt, redirectURL, clientID,
                                       clientSecret, value(QStringLiteral("scope")),
                                       value(QStringLiteral("refresh_token")), std::nullopt, extra);
    const ODRTokenResponse tokenResponse(tokenRequest, parameters);
    auto state = ODRAuthState::create(authorizationResponse, tokenResponse);
    // The next fresh-token action goes to the token endpoint instead of handing out the stored
    // access token.
    state->setNeedsTokenRefresh();
    return KVSAuthSession::create(std::move(state), value(QStringLiteral("serviceProvider")),
                                  value(QStringLiteral("userID")), value(QStringLiteral("userEmail")),
                                  value(QStringLiteral("userEmailIsVerified")));
}
