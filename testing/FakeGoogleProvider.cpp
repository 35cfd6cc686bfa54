/*
 * An HTTP server in the test process that plays an OAuth sign-in provider, with routes for
 * authorization, tokens, user info and revocation. authorize checks the client id and the S256
 * method, then redirects with a new code or a configured error and echoes state. token accepts
 * only the latest code or a refresh grant, issues an access token and an unsigned ID token
 * carrying the nonce from authorize, and userinfo accepts only that latest token as a Bearer
 * header. m_code, m_nonce, m_lastAccessToken and the m_issued counter tie the calls together in
 * that order. Public fields let a test force failures, record requests and hold token or userinfo
 * answers until releaseHeldAnswers.
 */
#include "testing/FakeGoogleProvider.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QUrlQuery>

namespace tavi::testing {

namespace {
// Base64url without trailing '=' padding, the encoding of JWT segments.
QString base64url(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}
} // namespace

FakeGoogleProvider::FakeGoogleProvider(QString clientID) : m_clientID(std::move(clientID))
{
    // Token and userinfo answers go through heldIf, so a test can stall them and release them
    // later.
    m_server.route("GET", QStringLiteral("/o/oauth2/v2/auth"), [this](const HttpRequest &r) { return authorize(r); });
    m_server.route("POST", QStringLiteral("/token"),
                   [this](const HttpRequest &r) { return heldIf(holdTokenAnswers, r, token(r)); });
    m_server.route("GET", QStringLiteral("/oauth2/v3/userinfo"),
                   [this](const HttpRequest &r) { return heldIf(holdUserinfoAnswers, r, userinfo(r)); });
    m_server.route("GET", QStringLiteral("/o/oauth2/revoke"), [this](const HttpRequest &r) {
        // Every revoke query is recorded before the status check, so failed revocations are listed
        // too.
        revocations.append(r.query);
        if (revokeStatus != 200)
            return HttpReply::json(revokeStatus,
                                   QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_token")}});
        return HttpReply::json(200, QJsonObject{});
    });
}

HttpReply FakeGoogleProvider::heldIf(bool hold, const HttpRequest &request, HttpReply reply)
{
    if (!hold)
        return reply;
    // The finished reply is stored with the request's index and stall is returned in its place;
    // releaseHeldAnswers later sends it through that index.
    m_held.append({request.index, std::move(reply)});
    return HttpReply::stall();
}

void FakeGoogleProvider::releaseHeldAnswers()
{
    // The list is taken out and emptied first, so each held reply is sent once and a second call
    // sends nothing.
    for (auto &[index, reply] : std::exchange(m_held, {}))
        m_server.respond(index, std::move(reply));
}

HttpReply FakeGoogleProvider::authorize(const HttpRequest &request)
{
    const QUrlQuery &query = request.query;
    QUrl redirect(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
    QUrlQuery answer;
    // A wrong client id or any method other than S256 gets a 400 JSON error and no redirect.
    if (query.queryItemValue(QStringLiteral("client_id")) != m_clientID ||
        query.queryItemValue(QStringLiteral("code_challenge_method")) != QStringLiteral("S256"))
        return HttpReply::json(400, QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_request")}});
    // A configured error replaces the code, and no new code is issued, so the previous m_code
    // stays the one token accepts.
    if (!authorizationError.isEmpty()) {
        answer.addQueryItem(QStringLiteral("error"), authorizationError);
        if (!authorizationErrorDescription.isEmpty())
            answer.addQueryItem(QStringLiteral("error_description"), authorizationErrorDescription);
    } else {
        m_nonce = query.queryItemValue(QStringLiteral("nonce"), QUrl::FullyDecoded);
        // m_issued is shared with access tokens: a first authorize gives "code-1", and the token
        // call after it gives "ya29.a+b&c=2".
        m_code = QStringLiteral("code-%1").arg(++m_issued);
        answer.addQueryItem(QStringLiteral("code"), m_code);
    }
    // state is echoed on both the error and the success path.
    answer.addQueryItem(QStringLiteral("state"), query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded));
    redirect.setQuery(answer);
    HttpReply reply = HttpReply::empty(302);
    reply.headers.append({"Location", redirect.toEncoded()});
    return reply;
}

QString FakeGoogleProvider::idToken(const QString &nonce) const
{
    // The token expires one hour after it was issued: an iat of 1000 gives an exp of 4600.
    const qint64 issuedAt = now();
    QJsonObject claims{{QStringLiteral("iss"), QStringLiteral("https://accounts.google.com")},
                       {QStringLiteral("aud"), m_clientID},
                       {QStringLiteral("azp"), m_clientID},
                       {QStringLiteral("sub"), subject},
                       {QStringLiteral("email"), email},
                       {QStringLiteral("email_verified"), true},
                       {QStringLiteral("iat"), issuedAt},
                       {QStringLiteral("exp"), issuedAt + 3600}};
    // Refresh grants pass an empty nonce, so their ID tokens carry none.
    if (!nonce.isEmpty())
        claims.insert(QStringLiteral("nonce"), nonce);
    if (fullProfileInIdToken) {
        claims.insert(QStringLiteral("name"), QStringLiteral("Ada Lovelace"));
        claims.insert(QStringLiteral("given_name"), QStringLiteral("Ada"));
        claims.insert(QStringLiteral("family_name"), QStringLiteral("Lovelace"));
        claims.insert(QStringLiteral("picture"), QStringLiteral("https://images.test/ada.png"));
    }
    // The third segment is a fixed string, so nothing actually signs this token.
    return base64url(R"({"alg":"RS256","kid":"k"})") + u'.' +
           base64url(QJsonDocument(claims).toJson(QJsonDocument::Compact)) + QStringLiteral(".c2ln");
}

HttpReply FakeGoogleProvider::token(const HttpRequest &request)
{
    // Counted before any check, so rejected requests count too.
    ++tokenRequests;
    if (tokenStatus != 200)
        return HttpReply::json(tokenStatus, QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_grant")}});
    const QUrlQuery form(QString::fromUtf8(request.body));
    const QString grant = form.queryItemValue(QStringLiteral("grant_type"));
    QString nonce;
    if (grant == QStringLiteral("authorization_code")) {
        // A code grant must carry the latest code and any non-empty code_verifier, which is not
        // compared with the challenge.
        if (form.queryItemValue(QStringLiteral("code")) != m_code ||
            form.queryItemValue(QStringLiteral("code_verifier")).isEmpty())
            return HttpReply::json(400, QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_grant")}});
        nonce = m_nonce;
    } else if (grant != QStringLiteral("refresh_token")) {
        return HttpReply::json(400, QJsonObject{{QStringLiteral("error"), QStringLiteral("unsupported_grant_type")}});
    }
    // Reserved characters in the token show whether callers encode it.
    m_lastAccessToken = nextAccessToken ? *std::exchange(nextAccessToken, std::nullopt)
                                        : QStringLiteral("ya29.a+b&c=%1").arg(++m_issued);
    QJsonObject answer{{QStringLiteral("access_token"), m_lastAccessToken},
                       {QStringLiteral("token_type"), QStringLiteral("Bearer")},
                       {QStringLiteral("expires_in"), expiresIn},
                       {QStringLiteral("scope"), QStringLiteral("openid email profile")},
                       {QStringLiteral("id_token"), idToken(nonce)}};
    // Only the code grant returns a refresh token, and serverCode is added only there as well.
    if (grant == QStringLiteral("authorization_code"))
        answer.insert(QStringLiteral("refresh_token"), QStringLiteral("1//refresh"));
    if (grant == QStringLiteral("authorization_code") && !serverCode.isEmpty())
        answer.insert(QStringLiteral("server_code"), serverCode);
    // The ID token is removed after being built, so the nonce and counter still advance.
    if (omitIdToken)
        answer.remove(QStringLiteral("id_token"));
    return HttpReply::json(200, answer);
}

HttpReply FakeGoogleProvider::userinfo(const HttpRequest &request)
{
    // The header is recorded before the check, so rejected attempts appear in the list as well.
    userinfoAuthorizations.append(request.header("Authorization"));
    // Only the latest access token is accepted: after a refresh, the earlier one gets a 401.
    if (request.header("Authorization") != "Bearer " + m_lastAccessToken.toUtf8())
        return HttpReply::json(401, QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_token")}});
    // userinfoBody, when set, is sent as raw bytes, so a test can supply JSON the default reply
    // would never contain.
    if (userinfoBody)
        return HttpReply::bytes(200, *userinfoBody, "application/json");
    return HttpReply::json(200,
                           QJsonObject{{QStringLiteral("sub"), subject},
                                       {QStringLiteral("name"), QStringLiteral("Ada Lovelace")},
                                       {QStringLiteral("given_name"), QStringLiteral("Ada")},
                                       {QStringLiteral("family_name"), QStringLiteral("Lovelace")},
                                       {QStringLiteral("picture"), QStringLiteral("https://images.test/ada.png")}});
}

} // namespace tavi::testing
