/*
 * Imitates the identity toolkit's account endpoints and the secure-token refresh endpoint on two
 * loopback servers, each routed to its own answer method. Users live in a list searched linearly
 * by email or uid. Issued ID tokens, refresh tokens and custom tokens are kept in maps back to
 * user ids so later calls can resolve them. Both answer methods first serve any reply scripted for
 * the request path, then check key, method and content type before dispatching. Errors use the
 * service's shape, with the code before " : " repeated under "errors".
 */
#include "testing/identity/LoopbackIdentityPlatform.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

using namespace Qt::StringLiterals;

namespace tavi::testing {

namespace {

// Checked by signUp; its error text repeats the 6.
constexpr qsizetype kMinimumPasswordLength = 6;

// URL-safe alphabet without "=" padding, the form used by the token segments.
QByteArray base64url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// application/x-www-form-urlencoded: "+" is a blank, then percent escapes.
QHash<QString, QString> formFields(const QByteArray &body)
{
    QHash<QString, QString> fields;
    // Pairs without "=" are dropped, and a repeated key keeps its last value.
    for (QByteArray pair : body.split('&')) {
        // Replaced before percent-decoding, so "%2B" still yields a literal plus.
        pair.replace('+', ' ');
        const qsizetype equals = pair.indexOf('=');
        if (equals < 0)
            continue;
        fields.insert(QString::fromUtf8(QByteArray::fromPercentEncoding(pair.left(equals))),
                      QString::fromUtf8(QByteArray::fromPercentEncoding(pair.mid(equals + 1))));
    }
    return fields;
}

bool hasContentType(const HttpRequest &request, QByteArrayView type)
{
    // Compares only the media type before any ";" parameters, lower-cased, so "Application/JSON;
    // charset=utf-8" matches "application/json".
    return request.header("Content-Type").split(';').first().trimmed().toLower() == type;
}

} // namespace

LoopbackIdentityPlatform::LoopbackIdentityPlatform(QObject *parent) : QObject(parent)
{
    m_identity.setFallback([this](const HttpRequest &request) { return answerIdentity(request); });
    m_secureToken.setFallback([this](const HttpRequest &request) { return answerToken(request); });
}

QUrl LoopbackIdentityPlatform::identityUrl() const
{
    return m_identity.url();
}

QUrl LoopbackIdentityPlatform::secureTokenUrl() const
{
    return m_secureToken.url();
}

HttpReply LoopbackIdentityPlatform::failure(const QString &message)
{
    // "WEAK_PASSWORD : Password should be..." gives "WEAK_PASSWORD"; a message without the
    // separator is used whole.
    const QString code = message.section(u" : "_s, 0, 0);
    return HttpReply::json(
        400,
        QJsonObject{{u"error"_s, QJsonObject{{u"code"_s, 400},
                                             {u"message"_s, message},
                                             {u"errors"_s, QJsonArray{QJsonObject{{u"message"_s, code},
                                                                                  {u"domain"_s, u"global"_s},
                                                                                  {u"reason"_s, u"invalid"_s}}}}}}});
}

QString LoopbackIdentityPlatform::addUser(const QString &email, const QString &password)
{
    // The uid is "uid-" plus the first 20 hex digits of a random UUID. No duplicate-email check
    // happens here, and userByEmail returns the first match.
    User user{u"uid-"_s + QUuid::createUuid().toString(QUuid::Id128).left(20), email, password, false};
    m_users.append(user);
    return user.uid;
}

void LoopbackIdentityPlatform::disableUser(const QString &email)
{
    // An unknown email is ignored.
    if (User *user = userByEmail(email))
        user->disabled = true;
}

QString LoopbackIdentityPlatform::mintCustomToken(const QString &uid, const QString &email)
{
    const QString token =
        u"custom-"_s + QString::number(++m_serial) + u"-"_s + QUuid::createUuid().toString(QUuid::Id128);
    // signInWithCustomToken resolves the token to this uid and email and then removes it, so each
    // token signs in once.
    m_customTokens.insert(token, {uid, email});
    return token;
}

void LoopbackIdentityPlatform::expireRefreshToken(const QString &refreshToken)
{
    // answerToken checks this set before checking issued tokens, so any string marked here answers
    // TOKEN_EXPIRED.
    m_expiredRefreshTokens.insert(refreshToken);
}

void LoopbackIdentityPlatform::scriptIdentity(const QString &method, HttpReply reply)
{
    // Queued per path and taken one per request, ahead of the API key check.
    m_scripted[u"/v1/accounts:"_s + method].append(std::move(reply));
}

void LoopbackIdentityPlatform::scriptSecureToken(HttpReply reply)
{
    m_scripted[u"/v1/token"_s].append(std::move(reply));
}

QList<HttpRequest> LoopbackIdentityPlatform::identityRequests(const QString &method) const
{
    return m_identity.requestsTo(u"/v1/accounts:"_s + method);
}

QList<HttpRequest> LoopbackIdentityPlatform::refreshRequests() const
{
    return m_secureToken.requestsTo(u"/v1/token"_s);
}

QJsonObject LoopbackIdentityPlatform::claimsOf(const QString &idToken)
{
    // Decodes only the middle segment and checks no signature. Anything other than three parts
    // gives an empty object.
    const QStringList parts = idToken.split(u'.');
    if (parts.size() != 3)
        return {};
    return QJsonDocument::fromJson(QByteArray::fromBase64(parts.at(1).toLatin1(), QByteArray::Base64UrlEncoding))
        .object();
}

// Returns a pointer into m_users, which an append to the list may leave dangling.
LoopbackIdentityPlatform::User *LoopbackIdentityPlatform::userByEmail(const QString &email)
{
    for (User &user : m_users) {
        if (user.email == email)
            return &user;
    }
    return nullptr;
}

LoopbackIdentityPlatform::User *LoopbackIdentityPlatform::userByUid(const QString &uid)
{
    for (User &user : m_users) {
        if (user.uid == uid)
            return &user;
    }
    return nullptr;
}

// Produces "header.claims.loopback" with alg "none". exp is now plus m_expiresIn read as seconds.
// The serial makes two tokens issued in the same second differ. The token is remembered so
// sendOobCode can resolve it.
QString LoopbackIdentityPlatform::issueIdToken(const User &user)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonObject header{{u"alg"_s, u"none"_s}, {u"typ"_s, u"JWT"_s}};
    const QJsonObject claims{{u"iss"_s, u"https://securetoken.loopback/tavi-loopback"_s},
                             {u"aud"_s, u"tavi-loopback"_s},
                             {u"user_id"_s, user.uid},
                             {u"sub"_s, user.uid},
                             {u"email"_s, user.email},
                             {u"iat"_s, now},
                             {u"exp"_s, now + m_expiresIn.toLongLong()},
                             {u"serial"_s, ++m_serial}};
    const QString token =
        QString::fromLatin1(base64url(QJsonDocument(header).toJson(QJsonDocument::Compact)) + '.' +
                            base64url(QJsonDocument(claims).toJson(QJsonDocument::Compact)) + ".loopback");
    m_idTokens.insert(token, user.uid);
    return token;
}

QString LoopbackIdentityPlatform::issueRefreshToken(const QString &uid)
{
    const QString token =
        u"AMf+rt/"_s + QString::number(++m_serial) + u"+"_s + QUuid::createUuid().toString(QUuid::Id128) + u"=="_s;
    m_refreshTokens.insert(token, uid);
    m_issuedRefreshTokens.append(token);
    return token;
}

QJsonObject LoopbackIdentityPlatform::signedIn(const User &user)
{
    // Each call issues a fresh ID token and refresh token; signUp reuses this body and adjusts it.
    return QJsonObject{{u"kind"_s, u"identitytoolkit#VerifyPasswordResponse"_s},
                       {u"localId"_s, user.uid},
                       {u"email"_s, user.email},
                       {u"displayName"_s, QString()},
                       {u"idToken"_s, issueIdToken(user)},
                       {u"registered"_s, true},
                       {u"refreshToken"_s, issueRefreshToken(user.uid)},
                       {u"expiresIn"_s, m_expiresIn}};
}

HttpReply LoopbackIdentityPlatform::answerIdentity(const HttpRequest &request)
{
    if (auto scripted = m_scripted.find(request.path); scripted != m_scripted.end() && !scripted->isEmpty())
        return scripted->takeFirst();
    if (request.queryValue(u"key"_s) != kApiKey)
        return failure(u"API key not valid. Please pass a valid API key."_s);
    if (request.method != "POST")
        return HttpReply::notFound();
    // The body must be a JSON object sent with a JSON content type.
    if (!hasContentType(request, "application/json") || !request.json().isObject())
        return failure(u"INVALID_ARGUMENT"_s);
    const QJsonObject body = request.json().object();
    if (request.path == u"/v1/accounts:signUp")
        return signUp(body);
    if (request.path == u"/v1/accounts:signInWithPassword")
        return signInWithPassword(body);
    if (request.path == u"/v1/accounts:sendOobCode")
        return sendOobCode(body);
    if (request.path == u"/v1/accounts:signInWithCustomToken")
        return signInWithCustomToken(body);
    if (request.path == u"/v1/accounts:signInWithIdp")
        return signInWithIdp(body);
    return HttpReply::notFound();
}

// The checks run in a fixed order, so an existing email reports EMAIL_EXISTS before a short
// password reports WEAK_PASSWORD. Length counts UTF-16 units.
HttpReply LoopbackIdentityPlatform::signUp(const QJsonObject &body)
{
    const QString email = body.value("email"_L1).toString();
    const QString password = body.value("password"_L1).toString();
    if (email.isEmpty())
        return failure(u"MISSING_EMAIL"_s);
    if (!email.contains(u'@'))
        return failure(u"INVALID_EMAIL"_s);
    if (password.isEmpty())
        return failure(u"MISSING_PASSWORD"_s);
    if (userByEmail(email))
        return failure(u"EMAIL_EXISTS"_s);
    if (password.size() < kMinimumPasswordLength)
        return failure(u"WEAK_PASSWORD : Password should be at least 6 characters"_s);
    addUser(email, password);
    // The user just appended by addUser.
    QJsonObject answer = signedIn(m_users.last());
    answer.insert(u"kind"_s, u"identitytoolkit#SignupNewUserResponse"_s);
    answer.remove(u"registered"_s);
    answer.remove(u"displayName"_s);
    return HttpReply::json(200, answer);
}

HttpReply LoopbackIdentityPlatform::signInWithPassword(const QJsonObject &body)
{
    const QString email = body.value("email"_L1).toString();
    if (email.isEmpty())
        return failure(u"INVALID_EMAIL"_s);
    if (body.value("password"_L1).toString().isEmpty())
        return failure(u"MISSING_PASSWORD"_s);
    const User *user = userByEmail(email);
    // An unknown email and a wrong password get the same error; being disabled is reported only
    // after the credentials match.
    if (!user || user->password != body.value("password"_L1).toString())
        return failure(u"INVALID_LOGIN_CREDENTIALS"_s);
    if (user->disabled)
        return failure(u"USER_DISABLED"_s);
    return HttpReply::json(200, signedIn(*user));
}

HttpReply LoopbackIdentityPlatform::sendOobCode(const QJsonObject &body)
{
    const QString type = body.value("requestType"_L1).toString();
    if (type == u"VERIFY_EMAIL") {
        // An unknown token maps to an empty uid, which matches no user.
        const QString uid = m_idTokens.value(body.value("idToken"_L1).toString());
        const User *user = userByUid(uid);
        if (!user)
            return failure(u"INVALID_ID_TOKEN"_s);
        return HttpReply::json(200, QJsonObject{{u"kind"_s, u"identitytoolkit#GetOobConfirmationCodeResponse"_s},
                                                {u"email"_s, user->email}});
    }
    if (type == u"PASSWORD_RESET") {
        const QString email = body.value("email"_L1).toString();
        if (!userByEmail(email))
            return failure(u"EMAIL_NOT_FOUND"_s);
        return HttpReply::json(
            200, QJsonObject{{u"kind"_s, u"identitytoolkit#GetOobConfirmationCodeResponse"_s}, {u"email"_s, email}});
    }
    // Any other request type, including none, is refused with the type echoed.
    return failure(u"INVALID_REQ_TYPE : "_s + type);
}

HttpReply LoopbackIdentityPlatform::signInWithCustomToken(const QJsonObject &body)
{
    const QString token = body.value("token"_L1).toString();
    if (token.isEmpty())
        return failure(u"MISSING_CUSTOM_TOKEN"_s);
    if (!m_customTokens.contains(token))
        return failure(u"INVALID_CUSTOM_TOKEN"_s);
    // The token is used up here, before the disabled check, so a disabled user's token cannot be
    // retried.
    const auto [uid, email] = m_customTokens.take(token);
    bool isNewUser = false;
    if (!userByUid(uid)) {
        // A user created this way has no password, so it cannot sign in with a password, and
        // signInWithIdp accepts it for the same email.
        m_users.append(User{uid, email, QString(), false});
        isNewUser = true;
    }
    // Looked up again because the append above may have moved the list's elements.
    const User &user = *userByUid(uid);
    if (user.disabled)
        return failure(u"USER_DISABLED"_s);
    // Like the real service, no "localId" and no "email": the user id is in the token.
    return HttpReply::json(200, QJsonObject{{u"kind"_s, u"identitytoolkit#VerifyCustomTokenResponse"_s},
                                            {u"idToken"_s, issueIdToken(user)},
                                            {u"refreshToken"_s, issueRefreshToken(uid)},
                                            {u"expiresIn"_s, m_expiresIn},
                                            {u"isNewUser"_s, isNewUser}});
}

HttpReply LoopbackIdentityPlatform::signInWithIdp(const QJsonObject &body)
{
    // "postBody" is form-encoded and needs providerId google.com plus non-empty id_token and
    // access_token; "requestUri" just has to be present.
    const QHash<QString, QString> post = formFields(body.value("postBody"_L1).toString().toUtf8());
    if (body.value("requestUri"_L1).toString().isEmpty())
        return failure(u"MISSING_REQUEST_URI"_s);
    if (post.value(u"providerId"_s) != u"google.com")
        return failure(u"INVALID_PROVIDER_ID"_s);
    const QString idToken = post.value(u"id_token"_s);
    if (idToken.isEmpty() || post.value(u"access_token"_s).isEmpty())
        return failure(u"INVALID_IDP_RESPONSE"_s);
    // The provider's token is unsigned here; its claims say who signed in.
    const QJsonObject claims = claimsOf(idToken);
    const QString email = claims.value("email"_L1).toString();
    const QString federatedId = claims.value("sub"_L1).toString();
    if (email.isEmpty() || federatedId.isEmpty())
        return failure(u"INVALID_IDP_RESPONSE"_s);
    bool isNewUser = false;
    User *user = userByEmail(email);
    // An email already registered with a password is refused; a password-less user from an earlier
    // provider or custom-token sign-in is reused.
    if (user && !user->password.isEmpty())
        return failure(u"ACCOUNT_EXISTS_WITH_DIFFERENT_CREDENTIAL"_s);
    if (!user) {
        addUser(email, QString());
        user = userByEmail(email);
        isNewUser = true;
    }
    if (user->disabled)
        return failure(u"USER_DISABLED"_s);
    // Only accepted sign-ins are recorded, in arrival order.
    googleSignIns.append(post);
    return HttpReply::json(200, QJsonObject{{u"kind"_s, u"identitytoolkit#VerifyAssertionResponse"_s},
                                            {u"providerId"_s, u"google.com"_s},
                                            {u"federatedId"_s, federatedId},
                                            {u"localId"_s, user->uid},
                                            {u"email"_s, email},
                                            {u"idToken"_s, issueIdToken(*user)},
                                            {u"refreshToken"_s, issueRefreshToken(user->uid)},
                                            {u"expiresIn"_s, m_expiresIn},
                                            {u"isNewUser"_s, isNewUser}});
}

HttpReply LoopbackIdentityPlatform::answerToken(const HttpRequest &request)
{
    if (auto scripted = m_scripted.find(request.path); scripted != m_scripted.end() && !scripted->isEmpty())
        return scripted->takeFirst();
    // After scripted replies, the order is path and method, then API key, then form content type,
    // then grant type and token.
    if (request.path != u"/v1/token" || request.method != "POST")
        return HttpReply::notFound();
    if (request.queryValue(u"key"_s) != kApiKey)
        return failure(u"API key not valid. Please pass a valid API key."_s);
    if (!hasContentType(request, "application/x-www-form-urlencoded"))
        return failure(u"INVALID_ARGUMENT"_s);
    const QHash<QString, QString> fields = formFields(request.body);
    if (fields.value(u"grant_type"_s) != u"refresh_token")
        return failure(u"INVALID_GRANT_TYPE"_s);
    const QString refreshToken = fields.value(u"refresh_token"_s);
    if (refreshToken.isEmpty())
        return failure(u"MISSING_REFRESH_TOKEN"_s);
    if (m_expiredRefreshTokens.contains(refreshToken))
        return failure(u"TOKEN_EXPIRED"_s);
    if (!m_refreshTokens.contains(refreshToken))
        return failure(u"INVALID_REFRESH_TOKEN"_s);
    const User *user = userByUid(m_refreshTokens.value(refreshToken));
    if (!user)
        return failure(u"USER_NOT_FOUND"_s);
    if (user->disabled)
        return failure(u"USER_DISABLED"_s);
    const QString idToken = issueIdToken(*user);
    // With rotation off the same refresh token comes back; with rotation on a new one is issued,
    // and the old one stays valid.
    const QString nextRefreshToken = m_rotate ? issueRefreshToken(user->uid) : refreshToken;
    // access_token and id_token carry the same newly issued token.
    return HttpReply::json(200, QJsonObject{{u"access_token"_s, idToken},
                                            {u"expires_in"_s, m_expiresIn},
                                            {u"token_type"_s, u"Bearer"_s},
                                            {u"refresh_token"_s, nextRefreshToken},
                                            {u"id_token"_s, idToken},
                                            {u"user_id"_s, user->uid},
                                            {u"project_id"_s, u"tavi-loopback"_s}});
}

} // namespace tavi::testing

#include "moc_LoopbackIdentityPlatform.cpp"
