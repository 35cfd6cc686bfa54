#include "Tavi_Ruved/account/AuthManager.h"

#include "Tavi_Ruved/account/AccountPreparation.h"
#include "Tavi_Ruved/account/AuthError.h"
#include "Tavi_Ruved/account/BrowserSignInValues.h"
#include "Tavi_Ruved/account/FutureAnswer.h"
#include "Tavi_Ruved/account/GoogleSignInFailure.h"
#include "Tavi_Ruved/account/IdentityErrorText.h"
#include "Tavi_Ruved/account/NoGoogleSignOut.h"
#include "Tavi_Ruved/account/RemoteShortcutsTarget.h"
#include "Tavi_Ruved/account/SignInCancelled.h"
#include "Tavi_Ruved/account/SharedCompletion.h"
#include "Tavi_Ruved/account/ShortcutSettingsFetcher.h"
#include "platform/core/EventLog.h"
#include "platform/core/Keychain.h"
#include "platform/core/KeychainPolicy.h"
#include "platform/core/SettingsStore.h"
#include "KVSOdavu/KVSSecretServiceKeychainBackend.h"
#include "KVSOdavu/KeychainWrapper.h"
#include "platform/core/OwnedReply.h"
#include "platform/core/Tasks.h"
#include "Odavu/ODRException.h"
#include "RiziriRuriDe/RRDSignIn.h"

#include <QApplication>
#include <QCoroFuture>
#include <QPromise>
#include <QWidget>

#include <QCoroNetworkReply>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QUrlQuery>

#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

Q_LOGGING_CATEGORY(lcAuth, "tavi.auth")

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

const QString kSignInFirst = u"Sign in to Tavi Voviz first."_s;
const QString kRefreshUnreachable = u"Couldn't refresh your session. Check your connection."_s;
const QString kRefreshRejected = u"Sign in again to continue."_s;
const QString kIdentityUnreachable = u"Couldn't reach Zuvaroda. Check your connection."_s;
const QString kIdentityRejected = u"Sign-in failed."_s;
const QString kGoogleOpenFailed = u"Couldn't open Google sign-in. Try again."_s;
const QString kGoogleNoIdToken = u"Google did not return a valid identity token."_s;
const QString kAppleOpenFailed = u"Couldn't open Apple sign-in. Try again."_s;
const QString kAppleInvalidCallback = u"Apple returned an invalid sign-in response."_s;
const QString kAppleUnverified = u"Apple sign-in could not be verified. Please try again."_s;
const QString kAppleUnreachable = u"Couldn't finish Apple sign-in. Check your connection."_s;
const QString kAppleRejected = u"Apple sign-in failed."_s;
const QString kAppleExchangeFunction = u"exchangeDesktopAuthCode"_s;
const QString kSignedOutMeanwhile = u"You logged out before the sign-in finished."_s;

// Longer than any date can be counted in: not a lifetime but a broken answer.
constexpr double kLongestLifetimeSeconds = 1e12;

bool isSuccess(int status)
{
    return status >= 200 && status <= 299;
}

std::optional<QString> stringMember(const QJsonObject &object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// Seconds from a text of digits with an optional fraction, taken whole or not at all;
// anything else (a JSON number included) gives the default lifetime. A number too large
// to count milliseconds in is an invalid answer.
double lifetimeSeconds(const QJsonValue &value)
{
    static const QRegularExpression decimal(u"^(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)$"_s);
    const double fallback = static_cast<double>(AuthManager::kDefaultTokenLifetime.count());
    if (!value.isString())
        return fallback;
    const QString text = value.toString();
    if (!decimal.match(text).hasMatch())
        return fallback;
    // The text is a decimal number, so a failed conversion can only mean it is too large.
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds > kLongestLifetimeSeconds)
        throw AuthError::invalidResponse();
    return seconds;
}

QDateTime expiryAfter(const QDateTime &now, double seconds)
{
    return now.addMSecs(qRound64(seconds * 1000.0));
}

// The user id inside an identity token ("user_id", else "sub"). The custom-token
// sign-in answers without "localId", so this is where that sign-in learns it.
std::optional<QString> uidFromIdToken(const QString &idToken)
{
    const QStringList parts = idToken.split(u'.');
    if (parts.size() != 3)
        return std::nullopt;
    const QByteArray payload = QByteArray::fromBase64(parts.at(1).toLatin1(), QByteArray::Base64UrlEncoding);
    const QJsonDocument document = QJsonDocument::fromJson(payload);
    if (!document.isObject())
        return std::nullopt;
    for (const auto key : {"user_id"_L1, "sub"_L1}) {
        const std::optional<QString> uid = stringMember(document.object(), key);
        if (uid && !uid->isEmpty())
            return uid;
    }
    return std::nullopt;
}

QJsonObject parseObjectOrThrow(const QByteArray &body)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw std::runtime_error(parseError.errorString().toStdString());
    if (!document.isObject())
        throw AuthError::invalidResponse();
    return document.object();
}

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

// The base URL with `path` added to its own path and the API key as the only query.
QUrl keyedEndpoint(QUrl base, const QString &path, const QString &apiKey)
{
    QString basePath = base.path();
    while (basePath.endsWith(u'/'))
        basePath.chop(1);
    base.setPath(basePath + path);
    base.setQuery(u"key="_s + QString::fromLatin1(QUrl::toPercentEncoding(apiKey)));
    return base;
}

// An unusable setting is the user's "no connection"; what is wrong goes to the log.
void requireUsable(const config::UrlSetting &setting, QStringView event, const QString &unreachable)
{
    if (setting.ok())
        return;
    qCWarning(lcAuth).noquote() << log::formatEvent(event, {{u"error"_s, setting.error}});
    throw AuthError::server(unreachable);
}

QJsonObject credentialsBody(const QString &email, const QString &password)
{
    QJsonObject body;
    body.insert(u"email"_s, email);
    body.insert(u"password"_s, password);
    body.insert(u"returnSecureToken"_s, true);
    return body;
}

QCoro::Task<> dropFromKeychain(QString key)
{
    const bool answered = co_await keychainDelete(key);
    if (!answered)
        qCWarning(lcAuth).noquote() << log::formatEvent(u"auth_item_not_deleted", {{u"key"_s, key}});
}

// Where the Google sign-in keeps its session, as its keychain backend names it.
QString googleSignInItemKey()
{
    return KVSSecretServiceKeychainBackend::itemKey(
        KVSKeychainQuery{RRDSignIn::keychainItemName, KeychainWrapper::kAccountName, true, std::nullopt});
}

} // namespace

AuthManager::Endpoints AuthManager::Endpoints::fromConfig()
{
    return {config::url(config::Setting::IdentityUrl), config::url(config::Setting::SecureTokenUrl),
            config::url(config::Setting::FunctionsUrl), config::url(config::Setting::AppleSignInPageUrl),
            config::value(config::Setting::IdentityApiKey), config::value(config::Setting::GoogleClientId)};
}

AuthManager::AuthManager(QObject *parent)
    : AuthManager(Endpoints::fromConfig(), new QNetworkAccessManager(), Options(), parent)
{
    m_network->setParent(this);
}

AuthManager::AuthManager(Endpoints endpoints, QNetworkAccessManager *network, Options options, QObject *parent)
    : engine::AuthManagerInterface(parent),
      m_endpoints(std::move(endpoints)),
      m_network(network),
      m_options(std::move(options)),
      m_noGoogleSignOut(std::make_unique<NoGoogleSignOut>()),
      m_googleSignOut(m_noGoogleSignOut.get()),
      m_settings(std::make_unique<SettingsStore>(m_options.settingsPath.isEmpty() ? SettingsStore::defaultPath()
                                                                                   : m_options.settingsPath))
{
    startLoadingStoredItems();
}

AuthManager::~AuthManager() = default;

void AuthManager::setGoogleSignOut(GoogleSignOut *googleSignOut)
{
    m_googleSignOut = googleSignOut ? googleSignOut : m_noGoogleSignOut.get();
}

QDateTime AuthManager::now() const
{
    return m_options.now ? m_options.now() : QDateTime::currentDateTimeUtc();
}

bool AuthManager::needsRefresh(const AuthSession &session) const
{
    return now().addSecs(kRefreshMargin.count()) >= session.expiresAt;
}

std::optional<QString> AuthManager::currentUID() const
{
    if (m_session)
        return m_session->uid;
    if (!m_stored)
        return std::nullopt;
    return m_stored->uid;
}

std::optional<QString> AuthManager::currentEmail() const
{
    if (m_session)
        return m_session->email;
    if (!m_stored)
        return std::nullopt;
    return m_stored->email;
}

// ---- stored items ----

bool AuthManager::storedItemsLoaded() const
{
    return m_load && m_load->isFinished();
}

QCoro::Task<> AuthManager::waitForStoredItems()
{
    if (!m_load)
        co_return;
    const std::shared_ptr<SharedCompletion> load = m_load;
    co_await SharedCompletion::wait(load);
}

void AuthManager::startLoadingStoredItems()
{
    if (m_load && !m_load->isFinished())
        return;
    m_load = std::make_shared<SharedCompletion>(this);
    m_storedWrittenSinceLoad = false;
    launch(loadStoredItems(m_load), u"auth_load_stored_items"_s);
}

QCoro::Task<> AuthManager::loadStoredItems(std::shared_ptr<SharedCompletion> done)
{
    QPointer<AuthManager> self(this);
    std::optional<StoredAccount> stored;
    if (signedOutMarked())
        co_await purgeSignedOutItems();
    else
        stored = co_await readStoredAccount(m_signOuts);
    if (!self) {
        done->finish();
        co_return;
    }
    // A sign-in or sign-out that wrote the session meanwhile knows better than the read.
    if (!m_storedWrittenSinceLoad)
        m_stored = stored;
    done->finish();
    Q_EMIT storedItemsReady();
}

QCoro::Task<std::optional<AuthManager::StoredAccount>> AuthManager::readStoredAccount(quint64 signOuts)
{
    QPointer<AuthManager> self(this);
    const KeychainItem item = co_await keychainReadItem(sessionAccount);
    if (item.status == KeychainStatus::found) {
        const QJsonDocument document = QJsonDocument::fromJson(item.value.toUtf8());
        const QJsonObject object = document.object();
        const std::optional<QString> refreshToken = stringMember(object, "refreshToken"_L1);
        // An item that cannot be read stands for no session at all, never for part of one.
        if (!refreshToken || refreshToken->isEmpty())
            co_return std::nullopt;
        co_return StoredAccount{*refreshToken, stringMember(object, "uid"_L1).value_or(QString()),
                                stringMember(object, "email"_L1).value_or(QString())};
    }
    if (item.status != KeychainStatus::missing)
        co_return std::nullopt;

    // Kept by an earlier version as three items: moved into one, then removed.
    const std::optional<QString> refreshToken = co_await keychainRead(refreshTokenAccount);
    const std::optional<QString> email = co_await keychainRead(emailAccount);
    const std::optional<QString> uid = co_await keychainRead(uidAccount);
    if (!refreshToken || refreshToken->isEmpty())
        co_return std::nullopt;
    const StoredAccount account{*refreshToken, uid.value_or(QString()), email.value_or(QString())};
    if (!self || signOuts != m_signOuts || m_storedWrittenSinceLoad)
        co_return account;
    const bool moved = co_await saveSessionItem(account, false);
    if (moved) {
        for (const QString &key : {refreshTokenAccount, emailAccount, uidAccount})
            launch(dropFromKeychain(key), u"auth_delete_item"_s);
        log::event(lcAuth(), u"auth_items_migrated", {});
    }
    co_return account;
}

bool AuthManager::signOutPending() const
{
    return signedOutMarked();
}

bool AuthManager::signedOutMarked() const
{
    return m_settings->boolValue(signedOutSetting).value_or(false);
}

void AuthManager::markSignedOut(bool signedOut)
{
    if (signedOut)
        m_settings->setBool(signedOutSetting, true);
    else
        m_settings->remove(signedOutSetting);
    if (!m_settings->sync())
        qCWarning(lcAuth).noquote() << log::formatEvent(u"auth_sign_out_mark_not_written", {});
}

// Deletes every item a signed-out account may have left, and lifts the mark once all
// of them are gone. Deletes never prompt: a locked keyring keeps the mark for later.
QCoro::Task<bool> AuthManager::purgeSignedOutItems()
{
    QPointer<AuthManager> self(this);
    const quint64 signOuts = m_signOuts;
    QStringList keys{refreshTokenAccount, emailAccount, uidAccount, appleStateAccount, appleVerifierAccount,
                     googleSignInItemKey()};
    if (!m_sessionSavedSinceSignOut)
        keys.prepend(sessionAccount);
    // All submitted before any later write: the keychain runs calls on one key in order.
    std::vector<QCoro::Task<bool>> deletes;
    for (const QString &key : keys)
        deletes.push_back(keychainDelete(key));
    bool all = true;
    for (auto &deleting : deletes)
        all = (co_await deleting) && all;
    if (!self)
        co_return false;
    if (all && signOuts == m_signOuts && signedOutMarked()) {
        markSignedOut(false);
        log::event(lcAuth(), u"auth_sign_out_completed", {});
    } else if (!all) {
        log::event(lcAuth(), u"auth_sign_out_waits_for_keyring", {});
    }
    co_return all;
}

// Writes the whole session as one item. A sign-in the user is waiting on may ask to
// unlock the keyring; the retried deletes of a sign-out go first.
QCoro::Task<bool> AuthManager::saveSessionItem(StoredAccount account, bool userSignIn)
{
    QPointer<AuthManager> self(this);
    QJsonObject object;
    object.insert(u"refreshToken"_s, account.refreshToken);
    object.insert(u"uid"_s, account.uid);
    object.insert(u"email"_s, account.email);
    const QString text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    const bool marked = signedOutMarked();
    std::optional<QCoro::Task<bool>> purge;
    if (marked)
        purge.emplace(purgeSignedOutItems());
    m_sessionSavedSinceSignOut = true;
    const KeychainStatus status = co_await keychainSaveWith(
        userSignIn ? KeychainAccess::userSignIn : KeychainAccess::background, text, sessionAccount);
    bool purged = true;
    if (purge)
        purged = co_await *purge;
    if (!self)
        co_return status == KeychainStatus::found;
    if (status != KeychainStatus::found) {
        m_sessionSavedSinceSignOut = false;
        qCWarning(lcAuth).noquote() << log::formatEvent(u"auth_item_not_saved", {{u"key"_s, sessionAccount}});
        co_return false;
    }
    // The prompt may have unlocked what the deletes before it could not reach.
    if (marked && !purged && signedOutMarked())
        co_await purgeSignedOutItems();
    co_return true;
}

void AuthManager::rememberInBackground(const AuthSession &session)
{
    // The refresh already took the stored e-mail and user id where its answer had none.
    const StoredAccount account{session.refreshToken, session.uid, session.email};
    m_stored = account;
    m_storedWrittenSinceLoad = true;
    launch([](AuthManager *self, StoredAccount item) -> QCoro::Task<> {
        co_await self->saveSessionItem(std::move(item), false);
    }(this, account),
           u"auth_save_item"_s);
}

// ---- session ----

void AuthManager::publish(const AuthSession &session)
{
    m_session = session;
    Q_EMIT sessionChanged();
}

void AuthManager::endSessionEpoch()
{
    ++m_generation;
    // A refresh of the previous session finishes on its own; nobody new joins it.
    if (m_refresh) {
        m_refresh.reset();
        Q_EMIT isRefreshingChanged();
    }
}

void AuthManager::signOut()
{
    // Recorded before anything else: a locked keyring cannot delete, and whatever it
    // keeps must not sign this user back in at the next launch.
    markSignedOut(true);
    ++m_signOuts;
    m_sessionSavedSinceSignOut = false;
    m_session.reset();
    m_stored.reset();
    m_storedWrittenSinceLoad = true;
    m_appleAttempt.reset();
    endSessionEpoch();
    Q_EMIT sessionChanged();
    m_googleSignOut->signOut();
    launch([](AuthManager *self) -> QCoro::Task<> { co_await self->purgeSignedOutItems(); }(this),
           u"auth_delete_items"_s);
    log::event(lcAuth(), u"auth_signed_out", {});
}

QCoro::Task<QString> AuthManager::validIDToken()
{
    QPointer<AuthManager> self(this);
    if (!m_session && !storedItemsLoaded()) {
        co_await waitForStoredItems();
        if (!self)
            throw AuthError::server(kSignInFirst);
    }
    if (m_session && !needsRefresh(*m_session)) {
        const QString token = m_session->idToken;
        co_return token;
    }
    const std::optional<QString> refreshToken = m_session ? std::optional(m_session->refreshToken)
                                                      : m_stored ? std::optional(m_stored->refreshToken)
                                                                 : std::nullopt;
    if (!refreshToken || refreshToken->isEmpty())
        throw AuthError::server(kSignInFirst);
    const quint64 generation = m_generation;
    co_await refreshSession(*refreshToken, false);
    if (!self)
        throw AuthError::server(kSignInFirst);
    if (!m_session)
        throw generation == m_generation ? AuthError::invalidResponse() : AuthError::server(kSignInFirst);
    const QString token = m_session->idToken;
    co_return token;
}

void AuthManager::refreshIfNeeded()
{
    if (!m_session || !needsRefresh(*m_session))
        return;
    launch(refreshSession(m_session->refreshToken, false), u"auth_background_refresh"_s);
}

void AuthManager::restoreSession()
{
    if (m_session)
        return;
    launch(restoreStoredSession(), u"auth_restore"_s);
}

QCoro::Task<> AuthManager::restoreStoredSession()
{
    QPointer<AuthManager> self(this);
    // An earlier read may have met a locked or busy keyring: read again rather than
    // take its answer for "never signed in". While a sign-out waits for the keyring,
    // there is nothing to restore, only its deletes to try again.
    if (storedItemsLoaded() && !m_stored) {
        if (signedOutMarked()) {
            co_await purgeSignedOutItems();
            co_return;
        }
        startLoadingStoredItems();
    }
    co_await waitForStoredItems();
    if (!self || m_session || !m_stored || m_stored->refreshToken.isEmpty())
        co_return;
    const QString refreshToken = m_stored->refreshToken;
    co_await refreshSession(refreshToken, true);
}

QCoro::Task<> AuthManager::refreshSession(QString refreshToken, bool activateAccount)
{
    if (m_refresh) {
        const std::shared_ptr<SharedCompletion> running = m_refresh;
        co_await SharedCompletion::wait(running);
        co_return;
    }
    QPointer<AuthManager> self(this);
    const auto flight = std::make_shared<SharedCompletion>(this);
    m_refresh = flight;
    Q_EMIT isRefreshingChanged();
    std::exception_ptr failure;
    try {
        co_await performRefresh(std::move(refreshToken), activateAccount, m_generation);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && m_refresh == flight) {
        m_refresh.reset();
        Q_EMIT isRefreshingChanged();
    }
    flight->finish(failure);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> AuthManager::performRefresh(QString refreshToken, bool activateAccount, quint64 generation)
{
    QPointer<AuthManager> self(this);
    requireUsable(m_endpoints.secureTokenUrl, u"auth_refresh_not_sent", kRefreshUnreachable);
    const QUrl url = keyedEndpoint(m_endpoints.secureTokenUrl.url, u"/v1/token"_s, m_endpoints.apiKey);

    // Every byte but the unreserved ones is escaped: the service reads the body as a
    // form, where a bare "+" would become a blank and "&" would end the token.
    const QByteArray body = "grant_type=refresh_token&refresh_token=" + QUrl::toPercentEncoding(refreshToken);
    const Transfer transfer = co_await post(request(url, "application/x-www-form-urlencoded"), body);
    if (!self)
        throw AuthError::server(kRefreshUnreachable);
    if (!transfer.reachedServer)
        throw AuthError::server(kRefreshUnreachable);
    if (transfer.tooLarge || !transfer.status)
        throw AuthError::invalidResponse();
    if (!isSuccess(*transfer.status)) {
        log::event(lcAuth(), u"auth_refresh_rejected", {{u"status"_s, *transfer.status}});
        throw AuthError::server(mapServerError(transfer.body).value_or(kRefreshRejected));
    }
    const QJsonObject answer = parseObjectOrThrow(transfer.body);
    const std::optional<QString> idToken = stringMember(answer, "id_token"_L1);
    const std::optional<QString> newRefreshToken = stringMember(answer, "refresh_token"_L1);
    if (!idToken || !newRefreshToken)
        throw AuthError::invalidResponse();
    const double lifetime = lifetimeSeconds(answer.value("expires_in"_L1));

    AuthSession session;
    session.email = m_stored ? m_stored->email : m_session ? m_session->email : QString();
    session.uid = stringMember(answer, "user_id"_L1)
                      .value_or(m_stored ? m_stored->uid : m_session ? m_session->uid : QString());
    session.idToken = *idToken;
    session.refreshToken = *newRefreshToken;
    session.expiresAt = expiryAfter(now(), lifetime);

    if (generation != m_generation) {
        log::event(lcAuth(), u"auth_refresh_dropped", {{u"reason"_s, u"session_changed"_s}});
        co_return;
    }
    if (activateAccount || !m_session) {
        co_await completeSession(session, Completion::refresh, std::nullopt, generation, m_signOuts);
        co_return;
    }
    publish(session);
    rememberInBackground(session);
}

QCoro::Task<> AuthManager::completeSession(AuthSession session, Completion kind,
                                           std::optional<double> lifetimeAtPublish, quint64 generation,
                                           quint64 signOuts)
{
    QPointer<AuthManager> self(this);
    // A refresh is overtaken by any newer sign-in or sign-out; a sign-in, the user's
    // latest word, only by a sign-out, which it must never undo.
    const auto overtaken = [&] {
        if (!self || (kind == Completion::refresh && generation != m_generation))
            return true;
        if (kind == Completion::signIn && signOuts != m_signOuts)
            throw SignInCancelled(kSignedOutMeanwhile);
        return false;
    };
    overtaken();

    if (m_preparation) {
        co_await m_preparation->prepareAccount(session.uid, session.idToken);
        if (overtaken())
            co_return;
    }
    if (m_shortcutFetcher) {
        const std::optional<qint64> revision =
            m_shortcutsTarget ? std::optional(m_shortcutsTarget->shortcutRevision()) : std::nullopt;
        const FirestoreShortcutSettings::ShortcutSettings shortcuts =
            co_await m_shortcutFetcher->fetchShortcutSettings(session.uid, session.idToken);
        if (overtaken())
            co_return;
        if (m_shortcutsTarget && revision && m_shortcutsTarget->shortcutRevision() == *revision)
            m_shortcutsTarget->applyRemoteShortcuts(shortcuts.globalShortcut, shortcuts.instructionShortcut);
    }
    if (lifetimeAtPublish)
        session.expiresAt = expiryAfter(now(), *lifetimeAtPublish);

    if (kind == Completion::signIn)
        endSessionEpoch();
    publish(session);
    log::event(lcAuth(), u"auth_session_started",
               {{u"via"_s, kind == Completion::signIn ? u"sign_in"_s : u"refresh"_s}});
    if (kind == Completion::refresh) {
        rememberInBackground(session);
        co_return;
    }
    m_stored = StoredAccount{session.refreshToken, session.uid, session.email};
    m_storedWrittenSinceLoad = true;
    const quint64 generationAtSave = m_generation;
    // One question to the user at most, however many items this sign-in stores.
    const KeychainSignInScope scope;
    const bool saved = co_await saveSessionItem(*m_stored, true);
    if (!self || saved || generationAtSave != m_generation)
        co_return;
    // Signed in for this run only: the user should know the next launch will not be.
    log::event(lcAuth(), u"auth_session_not_remembered", {});
    Q_EMIT sessionNotRemembered();
}

QCoro::Task<> AuthManager::storeSession(QJsonObject answer, QString fallbackEmail)
{
    co_await storeSessionFrom(std::move(answer), std::move(fallbackEmail), m_signOuts);
}

QCoro::Task<> AuthManager::storeSessionFrom(QJsonObject answer, QString fallbackEmail, quint64 signOuts)
{
    const std::optional<QString> idToken = stringMember(answer, "idToken"_L1);
    const std::optional<QString> refreshToken = stringMember(answer, "refreshToken"_L1);
    if (!idToken || !refreshToken)
        throw AuthError::invalidResponse();
    std::optional<QString> uid = stringMember(answer, "localId"_L1);
    if (!uid)
        uid = uidFromIdToken(*idToken);
    if (!uid)
        throw AuthError::invalidResponse();

    AuthSession session;
    session.uid = *uid;
    session.email = stringMember(answer, "email"_L1).value_or(fallbackEmail);
    session.idToken = *idToken;
    session.refreshToken = *refreshToken;
    const double lifetime = lifetimeSeconds(answer.value("expiresIn"_L1));
    co_await completeSession(session, Completion::signIn, lifetime, m_generation, signOuts);
}

// ---- identity requests ----

QNetworkRequest AuthManager::request(const QUrl &url, const QByteArray &contentType) const
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    request.setTransferTimeout(static_cast<int>(m_options.requestTimeout.count()));
    // Passwords and tokens travel in these bodies: a redirect is an answer, never
    // followed (Qt would resend the body elsewhere).
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

QCoro::Task<AuthManager::Transfer> AuthManager::post(QNetworkRequest request, QByteArray body)
{
    if (!m_network)
        co_return Transfer{};
    const OwnedReply reply(m_network->post(request, body));
    // A body past the cap is abandoned as it arrives rather than held in memory.
    const qint64 cap = m_options.maxReplyBytes;
    auto tooLarge = std::make_shared<bool>(false);
    if (cap > 0) {
        QNetworkReply *raw = reply.get();
        QObject::connect(raw, &QNetworkReply::downloadProgress, raw, [raw, cap, tooLarge](qint64 received, qint64 total) {
            if (received <= cap && total <= cap)
                return;
            *tooLarge = true;
            if (!raw->isFinished())
                raw->abort();
        });
    }
    co_await reply.get();
    Transfer transfer;
    if (!reply.get())
        co_return transfer;
    if (*tooLarge || (cap > 0 && reply.get()->bytesAvailable() > cap)) {
        log::event(lcAuth(), u"auth_reply_too_large", {{u"limit"_s, cap}});
        transfer.reachedServer = true;
        transfer.tooLarge = true;
        co_return transfer;
    }
    const QVariant status = reply.get()->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        // No HTTP answer at all is a failed transfer; an answer without a status could
        // not be understood.
        transfer.reachedServer = reply.get()->error() == QNetworkReply::NoError;
        co_return transfer;
    }
    transfer.reachedServer = true;
    transfer.status = status.toInt();
    transfer.body = reply.get()->readAll();
    co_return transfer;
}

QUrl AuthManager::identityEndpoint(const QString &method) const
{
    return keyedEndpoint(m_endpoints.identityUrl.url, u"/v1/accounts:"_s + method, m_endpoints.apiKey);
}

QString AuthManager::normalizedEmail(const QString &email)
{
    return email.trimmed().toLower();
}

QCoro::Task<QJsonObject> AuthManager::postIdentityJSON(QUrl url, QJsonObject body)
{
    QPointer<AuthManager> self(this);
    requireUsable(m_endpoints.identityUrl, u"auth_request_not_sent", kIdentityUnreachable);
    const QString method = url.path().section(u':', -1);
    const QByteArray bytes = QJsonDocument(body).toJson(QJsonDocument::Compact);
    const Transfer transfer = co_await post(request(url, "application/json"), bytes);
    if (!self || !transfer.reachedServer)
        throw AuthError::server(kIdentityUnreachable);
    if (transfer.tooLarge || !transfer.status)
        throw AuthError::invalidResponse();
    if (!isSuccess(*transfer.status)) {
        log::event(lcAuth(), u"auth_request_rejected", {{u"method"_s, method}, {u"status"_s, *transfer.status}});
        throw AuthError::server(mapServerError(transfer.body).value_or(kIdentityRejected));
    }
    const QJsonObject answer = parseObjectOrThrow(transfer.body);
    co_return answer;
}

QCoro::Task<> AuthManager::signInWithPassword(QString email, QString password)
{
    const quint64 signOuts = m_signOuts;
    const QString address = normalizedEmail(email);
    if (address.isEmpty() || password.isEmpty())
        throw AuthError::missingCredentials();
    const QJsonObject body = credentialsBody(address, password);
    const QJsonObject answer = co_await postIdentityJSON(identityEndpoint(u"signInWithPassword"_s), body);
    co_await storeSessionFrom(answer, address, signOuts);
}

QCoro::Task<> AuthManager::signUp(QString email, QString password)
{
    QPointer<AuthManager> self(this);
    const quint64 signOuts = m_signOuts;
    const QString address = normalizedEmail(email);
    if (address.isEmpty() || password.isEmpty())
        throw AuthError::missingCredentials();
    const QJsonObject body = credentialsBody(address, password);
    const QJsonObject answer = co_await postIdentityJSON(identityEndpoint(u"signUp"_s), body);
    co_await storeSessionFrom(answer, address, signOuts);
    if (!self || !m_session)
        co_return;
    const QString idToken = m_session->idToken;
    try {
        co_await sendVerificationEmail(idToken);
    } catch (const std::exception &error) {
        // The account exists and the user is signed in; a missing e-mail is not a failure.
        log::event(lcAuth(), u"auth_verification_email_failed", {{u"error"_s, QString::fromUtf8(error.what())}});
    }
}

QCoro::Task<> AuthManager::sendVerificationEmail(QString idToken)
{
    QJsonObject body;
    body.insert(u"requestType"_s, u"VERIFY_EMAIL"_s);
    body.insert(u"idToken"_s, idToken);
    co_await postIdentityJSON(identityEndpoint(u"sendOobCode"_s), body);
}

QCoro::Task<> AuthManager::sendPasswordReset(QString email)
{
    const QString address = normalizedEmail(email);
    if (address.isEmpty())
        throw AuthError::missingCredentials();
    QJsonObject body;
    body.insert(u"requestType"_s, u"PASSWORD_RESET"_s);
    body.insert(u"email"_s, address);
    co_await postIdentityJSON(identityEndpoint(u"sendOobCode"_s), body);
}

QCoro::Task<> AuthManager::signInWithCustomToken(QString token, QString fallbackEmail)
{
    co_await signInWithCustomTokenFrom(std::move(token), std::move(fallbackEmail), m_signOuts);
}

QCoro::Task<> AuthManager::signInWithCustomTokenFrom(QString token, QString fallbackEmail, quint64 signOuts)
{
    QJsonObject body;
    body.insert(u"token"_s, token);
    body.insert(u"returnSecureToken"_s, true);
    const QJsonObject answer = co_await postIdentityJSON(identityEndpoint(u"signInWithCustomToken"_s), body);
    co_await storeSessionFrom(answer, fallbackEmail, signOuts);
}

// ---- Google sign-in ----

namespace {

struct GoogleOutcome {
    std::shared_ptr<RRDSignInResult> result;
    std::optional<Error> error;
};

QWidget *defaultPresentingWindow()
{
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return nullptr;
    if (QWidget *active = QApplication::activeWindow())
        return active;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible())
            return widget;
    }
    return nullptr;
}

} // namespace

QCoro::Task<> AuthManager::signInWithGoogle()
{
    QPointer<AuthManager> self(this);
    const quint64 signOuts = m_signOuts;
    // The user is waiting on this sign-in: the coordinator's keychain may ask to unlock.
    const KeychainSignInScope scope;
    QWidget *window = m_options.presentingWindow ? m_options.presentingWindow() : defaultPresentingWindow();
    if (!window)
        throw AuthError::server(kGoogleOpenFailed);
    RRDSignIn &coordinator = m_options.googleSignIn ? *m_options.googleSignIn : RRDSignIn::sharedInstance();
    coordinator.setConfiguration(RRDConfiguration::create(m_endpoints.googleClientId));

    auto promise = std::make_shared<QPromise<GoogleOutcome>>();
    promise->start();
    QFuture<GoogleOutcome> answered = promise->future();
    try {
        coordinator.signInWithPresentingWindow(
            window, [promise](std::shared_ptr<RRDSignInResult> result, std::optional<Error> error) {
                promise->addResult(GoogleOutcome{std::move(result), std::move(error)});
                promise->finish();
            });
    } catch (const ODRException &e) {
        // A sign-in that cannot start (no client id, undeclared scheme) is reported, not fatal.
        log::event(lcAuth(), u"auth_google_not_started", {{u"reason"_s, e.reason()}});
        throw AuthError::server(e.reason());
    }
    // A coordinator that drops the completion uncalled leaves no answer at all.
    const std::optional<GoogleOutcome> answer = co_await answerOf(answered);
    if (!self)
        co_return;
    if (!answer) {
        log::event(lcAuth(), u"auth_google_no_answer", {});
        throw GoogleSignInFailure(RRDSignIn::errorWithString(std::nullopt, RRDSignIn::kUnknown));
    }
    if (signOuts != m_signOuts)
        throw SignInCancelled(kSignedOutMeanwhile);
    const GoogleOutcome &outcome = *answer;
    if (outcome.error)
        throw GoogleSignInFailure(*outcome.error);
    const auto user = outcome.result ? outcome.result->user() : nullptr;
    if (!user || !user->idToken() || user->idToken()->tokenString().isEmpty())
        throw AuthError::server(kGoogleNoIdToken);
    const QString idToken = user->idToken()->tokenString();
    const QString accessToken = user->accessToken() ? user->accessToken()->tokenString() : QString();
    co_await signInWithIdpFrom(googleProviderId, idToken, accessToken, signOuts);
}

QCoro::Task<> AuthManager::signInWithIdp(QString providerId, QString idToken, QString accessToken)
{
    co_await signInWithIdpFrom(std::move(providerId), std::move(idToken), std::move(accessToken), m_signOuts);
}

QCoro::Task<> AuthManager::signInWithIdpFrom(QString providerId, QString idToken, QString accessToken,
                                             quint64 signOuts)
{
    QUrlQuery items;
    items.addQueryItem(u"id_token"_s, QString::fromLatin1(QUrl::toPercentEncoding(idToken)));
    items.addQueryItem(u"providerId"_s, QString::fromLatin1(QUrl::toPercentEncoding(providerId)));
    items.addQueryItem(u"access_token"_s, QString::fromLatin1(QUrl::toPercentEncoding(accessToken)));
    QJsonObject body;
    body.insert(u"postBody"_s, items.query(QUrl::FullyEncoded));
    body.insert(u"requestUri"_s, idpRequestUri);
    body.insert(u"returnIdpCredential"_s, true);
    body.insert(u"returnSecureToken"_s, true);
    const QJsonObject answer = co_await postIdentityJSON(identityEndpoint(u"signInWithIdp"_s), body);
    co_await storeSessionFrom(answer, QString(), signOuts);
}

// ---- browser sign-in ----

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
    if (locked && co_await keychainUnlockFor(KeychainAccess::userSignIn) && self && m_appleAttempt
        && m_appleAttempt->state == state) {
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
    if (state == items.end() || !attempt || *state != attempt->state
        || m_consumedAppleStates.contains(attempt->state)) {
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
    QPointer<AuthManager> self(this);
    requireUsable(m_endpoints.functionsUrl, u"auth_function_not_called", kAppleUnreachable);
    QUrl url = m_endpoints.functionsUrl.url;
    QString path = url.path();
    if (!path.endsWith(u'/'))
        path.append(u'/');
    url.setPath(path + functionName);
    QJsonObject wrapped;
    wrapped.insert(u"data"_s, data);
    const QByteArray body = QJsonDocument(wrapped).toJson(QJsonDocument::Compact);
    const Transfer transfer = co_await post(request(url, "application/json"), body);
    if (!self || !transfer.reachedServer)
        throw AuthError::server(kAppleUnreachable);
    if (transfer.tooLarge || !transfer.status)
        throw AuthError::invalidResponse();
    const QJsonDocument document = QJsonDocument::fromJson(transfer.body);
    const QJsonObject answer = document.isObject() ? document.object() : QJsonObject();
    if (!isSuccess(*transfer.status)) {
        log::event(lcAuth(), u"auth_function_rejected",
                   {{u"function"_s, functionName}, {u"status"_s, *transfer.status}});
        const std::optional<QString> message = stringMember(answer.value("error"_L1).toObject(), "message"_L1);
        throw AuthError::server(message.value_or(kAppleRejected));
    }
    QJsonValue result = answer.value("result"_L1);
    if (result.isUndefined())
        result = answer.value("data"_L1);
    if (!result.isObject())
        throw AuthError::invalidResponse();
    const QJsonObject object = result.toObject();
    co_return object;
}

} // namespace tavi
