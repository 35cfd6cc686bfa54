#include "Tavi_Ruved/account/AuthManager.h"

#include "Tavi_Ruved/account/AuthError.h"
#include "Tavi_Ruved/account/AuthManagerCommon.h"
#include "Tavi_Ruved/account/BrowserSignInValues.h"
#include "Tavi_Ruved/account/SignInCancelled.h"
#include "platform/core/EventLog.h"
#include "platform/core/Keychain.h"
#include "platform/core/KeychainPolicy.h"
#include "platform/core/Tasks.h"

#include <QDesktopServices>
#include <QHash>
#include <QJsonDocument>
#include <QUrlQuery>

using namespace Qt::StringLiterals;

namespace tavi {

using namespace authcommon;

namespace {

const QString kAppleOpenFailed = u"Couldn't open Apple sign-in. Try again."_s;
const QString kAppleInvalidCallback = u"Apple returned an invalid sign-in response."_s;
const QString kAppleUnverified = u"Apple sign-in could not be verified. Please try again."_s;
const QString kAppleUnreachable = u"Couldn't finish Apple sign-in. Check your connection."_s;
const QString kAppleRejected = u"Apple sign-in failed."_s;
const QString kAppleExchangeFunction = u"exchangeDesktopAuthCode"_s;

// Name to value; an item without "=" has no value and is skipped, a repeated name
// keeps its last value. "+" stays a plus sign.
QHash<QString, QString> queryTable(const QUrl &url)
{
    QHash<QString, QString> table;
    const QByteArray query = url.query(QUrl::FullyEncoded).toLatin1();
    for (const QByteArray &item : query.split('&')) {
        const qsizetype equals = item.indexOf('=');
        if (equals < 0)
            continue;
        table.insert(QUrl::fromPercentEncoding(item.left(equals)), QUrl::fromPercentEncoding(item.mid(equals + 1)));
    }
    return table;
}

} // namespace

void AuthManager::forgetAppleAttempt()
{
    m_appleAttempt.reset();
    launch(dropFromKeychain(appleStateAccount), u"auth_delete_item"_s);
    launch(dropFromKeychain(appleVerifierAccount), u"auth_delete_item"_s);
}

// Kept for a callback that reaches a later run of the app; this run keeps its own copy,
// so a keyring that cannot be had does not stop the sign-in. Both saves are made at
// once, so a delete of the attempt made later always comes after them.
QCoro::Task<> AuthManager::keepAppleAttempt(QString state, QString verifier)
{
    QPointer<AuthManager> self(this);
    const KeychainSignInScope scope;
    auto stateSaved = keychainSaveItem(state, appleStateAccount);
    auto verifierSaved = keychainSaveItem(verifier, appleVerifierAccount);
    const KeychainItem first = co_await stateSaved;
    const KeychainItem second = co_await verifierSaved;
    if (first.status == KeychainStatus::found && second.status == KeychainStatus::found)
        co_return;
    const bool locked = first.status == KeychainStatus::locked || second.status == KeychainStatus::locked;
    if (locked && co_await keychainUnlockFor(KeychainAccess::userSignIn) && self && m_appleAttempt &&
        m_appleAttempt->state == state) {
        auto stateAgain = keychainSaveItem(state, appleStateAccount);
        auto verifierAgain = keychainSaveItem(verifier, appleVerifierAccount);
        const KeychainItem firstAgain = co_await stateAgain;
        const KeychainItem secondAgain = co_await verifierAgain;
        if (firstAgain.status == KeychainStatus::found && secondAgain.status == KeychainStatus::found)
            co_return;
    }
    log::event(lcAuth(), u"auth_browser_attempt_in_memory", {});
}

void AuthManager::startAppleSignIn()
{
    const QString state = randomURLSafeString(48);
    const QString verifier = randomURLSafeString(64);
    m_appleAttempt = AppleAttempt{state, verifier};
    // Not awaited: the keychain runs calls in order, so a later read comes after.
    launch(keepAppleAttempt(state, verifier), u"auth_save_item"_s);

    try {
        requireUsable(m_endpoints.appleSignInPageUrl, u"auth_browser_page_unusable", kAppleOpenFailed);
    } catch (const AuthError &) {
        forgetAppleAttempt();
        throw;
    }
    QUrl page = m_endpoints.appleSignInPageUrl.url;
    QUrlQuery query;
    query.addQueryItem(u"state"_s, state);
    query.addQueryItem(u"challenge"_s, sha256Hex(verifier));
    page.setQuery(query);
    const bool opened = m_options.openBrowser ? m_options.openBrowser(page) : QDesktopServices::openUrl(page);
    if (!opened) {
        forgetAppleAttempt();
        throw AuthError::server(kAppleOpenFailed);
    }
}

QCoro::Task<std::optional<AuthManager::AppleAttempt>> AuthManager::pendingAppleAttempt()
{
    if (m_appleAttempt) {
        // A copy: QCoro moves whatever co_return names, members included.
        const std::optional<AppleAttempt> attempt = m_appleAttempt;
        co_return attempt;
    }
    QPointer<AuthManager> self(this);
    const std::optional<QString> storedState = co_await keychainRead(appleStateAccount);
    const std::optional<QString> storedVerifier = co_await keychainRead(appleVerifierAccount);
    if (!self || !storedState || !storedVerifier)
        co_return std::nullopt;
    co_return AppleAttempt{*storedState, *storedVerifier};
}

QCoro::Task<> AuthManager::handleAppleCallback(QUrl url)
{
    QPointer<AuthManager> self(this);
    const quint64 signOuts = m_signOuts;
    if (!url.isValid() || url.scheme() != u"rurarivir" || url.host() != u"apple-auth")
        throw AuthError::server(kAppleInvalidCallback);
    const QHash<QString, QString> items = queryTable(url);

    const std::optional<AppleAttempt> attempt = co_await pendingAppleAttempt();
    if (!self)
        throw AuthError::server(kAppleUnverified);
    const auto code = items.find(u"code"_s);
    const auto state = items.find(u"state"_s);
    // Anyone can open a link of this scheme: only the state of a sign-in this app
    // started makes it an answer. Anything else is not shown, so a page cannot put its
    // own words in the app's window.
    if (state == items.end() || !attempt || *state != attempt->state ||
        m_consumedAppleStates.contains(attempt->state)) {
        log::event(lcAuth(), u"auth_browser_callback_ignored",
                   {{u"reason"_s, items.contains(u"error"_s) ? u"unmatched_error"_s : u"unmatched_state"_s}});
        throw UnmatchedCallback(kAppleUnverified);
    }
    if (items.contains(u"error"_s))
        throw AuthError::server(items.value(u"error"_s));
    if (code == items.end())
        throw AuthError::server(kAppleUnverified);

    // One attempt, one exchange: forgotten before anything is sent, so a replayed or
    // duplicated callback fails the check instead of making a second exchange.
    m_consumedAppleStates.insert(attempt->state);
    forgetAppleAttempt();
    co_await finishAppleSignIn(*code, attempt->verifier, signOuts);
}

QCoro::Task<> AuthManager::finishAppleSignIn(QString code, QString verifier, quint64 signOuts)
{
    QJsonObject data;
    data.insert(u"code"_s, code);
    data.insert(u"verifier"_s, verifier);
    const QJsonObject result = co_await exchangeAppleCode(kAppleExchangeFunction, data);
    const std::optional<QString> customToken = stringMember(result, "customToken"_L1);
    if (result.isEmpty() || !customToken)
        throw AuthError::invalidResponse();
    const QString email = stringMember(result, "email"_L1).value_or(QString());
    co_await signInWithCustomTokenFrom(*customToken, email, signOuts);
}

QCoro::Task<QJsonObject> AuthManager::exchangeAppleCode(QString functionName, QJsonObject data)
{
    requireUsable(m_endpoints.functionsUrl, u"auth_function_not_called", kAppleUnreachable);
    QUrl url = m_endpoints.functionsUrl.url;
    QString path = url.path();
    if (!path.endsWith(u'/'))
        path.append(u'/');
    url.setPath(path + functionName);
    QJsonObject wrapped;
    wrapped.insert(u"data"_s, data);
    const QByteArray body = QJsonDocument(wrapped).toJson(QJsonDocument::Compact);
    const RefusalText refusal = [functionName](int status, const QByteArray &reply) {
        log::event(lcAuth(), u"auth_function_rejected", {{u"function"_s, functionName}, {u"status"_s, status}});
        const QJsonObject error = QJsonDocument::fromJson(reply).object().value("error"_L1).toObject();
        return stringMember(error, "message"_L1).value_or(kAppleRejected);
    };
    const QByteArray reply = co_await postForAnswer(url, "application/json", body, kAppleUnreachable, refusal);
    const QJsonDocument document = QJsonDocument::fromJson(reply);
    const QJsonObject answer = document.isObject() ? document.object() : QJsonObject();
    QJsonValue result = answer.value("result"_L1);
    if (result.isUndefined())
        result = answer.value("data"_L1);
    if (!result.isObject())
        throw AuthError::invalidResponse();
    const QJsonObject object = result.toObject();
    co_return object;
}

} // namespace tavi
