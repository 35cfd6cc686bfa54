#include "Tavi_Ruved/account/AuthManager.h"

#include "Tavi_Ruved/account/AccountPreparation.h"
#include "Tavi_Ruved/account/AuthError.h"
#include "Tavi_Ruved/account/AuthManagerCommon.h"
#include "Tavi_Ruved/account/NoGoogleSignOut.h"
#include "Tavi_Ruved/account/RemoteShortcutsTarget.h"
#include "Tavi_Ruved/account/SharedCompletion.h"
#include "Tavi_Ruved/account/ShortcutSettingsFetcher.h"
#include "Tavi_Ruved/account/SignInCancelled.h"
#include "Tavi_Ruved/account/IdentityErrorText.h"
#include "platform/core/EventLog.h"
#include "platform/core/Keychain.h"
#include "platform/core/KeychainPolicy.h"
#include "platform/core/SettingsStore.h"
#include "platform/core/Tasks.h"
#include "KVSOdavu/KVSSecretServiceKeychainBackend.h"
#include "KVSOdavu/KeychainWrapper.h"
#include "RiziriRuriDe/RRDSignIn.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace tavi {

using namespace authcommon;

namespace {

const QString kSignInFirst = u"Sign in to Tavi Voviz first."_s;
const QString kRefreshUnreachable = u"Couldn't refresh your session. Check your connection."_s;
const QString kRefreshRejected = u"Sign in again to continue."_s;

// Longer than any date can be counted in: not a lifetime but a broken answer.
constexpr double kLongestLifetimeSeconds = 1e12;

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

// Where the Google sign-in keeps its session, as its keychain backend names it.
QString googleSignInItemKey()
{
    return KVSSecretServiceKeychainBackend::itemKey(
        KVSKeychainQuery{RRDSignIn::keychainItemName, KeychainWrapper::kAccountName, true, std::nullopt});
}

// The serial of the last sign-out before a stored session was saved; one saved before
// sign-outs had serials, or one that cannot be read, is older than any.
qint64 signOutSerialOf(const QJsonObject &storedSession)
{
    // Serials are counted in whole numbers well inside a double's exact range.
    constexpr double kLargestSerial = 9e15;
    const QJsonValue value = storedSession.value("signOutSerial"_L1);
    const double serial = value.toDouble(-1);
    if (!value.isDouble() || !(serial >= 0 && serial <= kLargestSerial) || serial != std::floor(serial))
        return -1;
    return static_cast<qint64>(serial);
}

} // namespace

AuthManager::Endpoints AuthManager::Endpoints::fromConfig()
{
    return {config::url(config::Setting::IdentityUrl),      config::url(config::Setting::SecureTokenUrl),
            config::url(config::Setting::FunctionsUrl),     config::url(config::Setting::AppleSignInPageUrl),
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
                                                                                  : m_options.settingsPath)),
      m_signOutRetry(new QTimer(this))
{
    m_signOutSerial = std::max(m_settings->intValue(signOutSerialSetting).value_or(0),
                               m_settings->intValue(signedOutSetting).value_or(0));
    m_signOutRetry->setInterval(m_options.signOutRetryInterval);
    connect(m_signOutRetry, &QTimer::timeout, this, &AuthManager::retryUnfinishedSignOut);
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
    // Only a session saved after the last sign-out may be restored; what that sign-out
    // left is deleted first.
    const std::optional<qint64> mark = signOutMark();
    if (mark)
        co_await purgeSignedOutItems();
    std::optional<StoredAccount> stored;
    if (self)
        stored = co_await readStoredAccount(m_signOuts, mark);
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

QCoro::Task<std::optional<AuthManager::StoredAccount>> AuthManager::readStoredAccount(quint64 signOuts,
                                                                                      std::optional<qint64> mark)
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
        // The account of a sign-out whose deletes the keyring has not let through yet.
        if (mark && signOutSerialOf(object) < *mark)
            co_return std::nullopt;
        co_return StoredAccount{*refreshToken, stringMember(object, "uid"_L1).value_or(QString()),
                                stringMember(object, "email"_L1).value_or(QString())};
    }
    // The items of earlier versions are older than any sign-out that still waits.
    if (item.status != KeychainStatus::missing || mark)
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
    return signOutMark().has_value();
}

bool AuthManager::signOutUnfinished() const
{
    return m_signOutUnfinished;
}

std::optional<qint64> AuthManager::signOutMark() const
{
    if (m_unwrittenMark)
        return m_unwrittenMark;
    if (!m_settings->contains(signedOutSetting))
        return std::nullopt;
    // The mark of an earlier version, or one that cannot be read, stands for the latest
    // sign-out known: every session saved before it.
    return m_settings->intValue(signedOutSetting).value_or(m_signOutSerial);
}

bool AuthManager::changeSettings(const std::function<void(SettingsStore &)> &change)
{
    // A store of its own for each attempt: a settings object that once failed to write
    // keeps saying so, and the retries must learn when the file takes the change.
    SettingsStore settings(m_settings->filePath());
    change(settings);
    return settings.sync();
}

bool AuthManager::writeSignOutMark()
{
    if (!m_unwrittenMark)
        return true;
    const qint64 serial = *m_unwrittenMark;
    const qint64 latest = m_signOutSerial;
    const bool written = changeSettings([serial, latest](SettingsStore &settings) {
        settings.setInt(signOutSerialSetting, latest);
        settings.setInt(signedOutSetting, serial);
    });
    if (!written) {
        qCWarning(lcAuth).noquote() << log::formatEvent(u"auth_sign_out_mark_not_written", {});
        return false;
    }
    m_unwrittenMark.reset();
    return true;
}

void AuthManager::setSignOutUnfinished(bool unfinished)
{
    if (!unfinished)
        m_signOutRetry->stop();
    else if (!m_signOutRetry->isActive())
        m_signOutRetry->start();
    if (m_signOutUnfinished == unfinished)
        return;
    m_signOutUnfinished = unfinished;
    log::event(lcAuth(), unfinished ? u"auth_sign_out_unfinished" : u"auth_sign_out_no_longer_unfinished", {});
    Q_EMIT signOutUnfinishedChanged();
}

void AuthManager::retryUnfinishedSignOut()
{
    if (writeSignOutMark()) {
        setSignOutUnfinished(false);
        return;
    }
    if (m_signOutRetrying)
        return;
    m_signOutRetrying = true;
    launch(
        [](AuthManager *self) -> QCoro::Task<> {
            QPointer<AuthManager> alive(self);
            co_await self->purgeSignedOutItems();
            if (alive)
                alive->m_signOutRetrying = false;
        }(this),
        u"auth_retry_sign_out"_s);
}

void AuthManager::finishSignOutAtQuit()
{
    if (!m_unwrittenMark || writeSignOutMark() || m_deletingAtQuit)
        return;
    // This run's own sign-out: the deletes are all sent at once, and quitting waits a
    // moment for the keychain's writes. Once: the exit's last words may come after the
    // quit already sent them.
    m_deletingAtQuit = true;
    launch([](AuthManager *self) -> QCoro::Task<> { co_await self->purgeSignedOutItems(); }(this),
           u"auth_delete_items_at_quit"_s);
}

// Deletes every item a signed-out account may have left, and lifts the mark once all
// of them are gone. Deletes never prompt: a locked keyring keeps the mark for later.
// A session saved after the sign-out is the next account's and stays.
QCoro::Task<bool> AuthManager::purgeSignedOutItems()
{
    QPointer<AuthManager> self(this);
    const quint64 signOuts = m_signOuts;
    const std::optional<qint64> mark = signOutMark();
    // A sign-out of this run knows whether a session was saved since; one of an earlier
    // run learns it from the serial the stored session carries.
    const bool ownSignOut = m_signOuts > 0;
    QStringList keys{refreshTokenAccount, emailAccount,         uidAccount,
                     appleStateAccount,   appleVerifierAccount, googleSignInItemKey()};
    if (ownSignOut && !m_sessionSavedSinceSignOut)
        keys.prepend(sessionAccount);
    // All submitted before any later write: the keychain runs calls on one key in order.
    std::vector<QCoro::Task<bool>> deletes;
    for (const QString &key : keys)
        deletes.push_back(keychainDelete(key));
    bool all = true;
    if (!ownSignOut && mark) {
        const KeychainItem item = co_await keychainReadItem(sessionAccount);
        if (!self)
            co_return false;
        if (item.status == KeychainStatus::found) {
            const QJsonObject object = QJsonDocument::fromJson(item.value.toUtf8()).object();
            if (signOutSerialOf(object) < *mark && !m_sessionSavedSinceSignOut)
                all = co_await keychainDelete(sessionAccount);
        } else if (item.status != KeychainStatus::missing) {
            all = false;
        }
    }
    for (auto &deleting : deletes)
        all = (co_await deleting) && all;
    if (!self)
        co_return false;
    if (all && signOuts == m_signOuts) {
        // Nothing is left for a mark to stand for, written or not.
        m_unwrittenMark.reset();
        if (m_settings->contains(signedOutSetting) &&
            !changeSettings([](SettingsStore &settings) { settings.remove(signedOutSetting); }))
            qCWarning(lcAuth).noquote() << log::formatEvent(u"auth_sign_out_mark_not_lifted", {});
        setSignOutUnfinished(false);
        log::event(lcAuth(), u"auth_sign_out_completed", {});
    } else if (!all) {
        log::event(lcAuth(), u"auth_sign_out_waits_for_keyring", {});
        // Neither on disk nor done: the next launch would restore the account.
        if (m_unwrittenMark)
            setSignOutUnfinished(true);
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
    // Saved after this sign-out: a later launch that finds its mark still standing
    // keeps the item.
    object.insert(u"signOutSerial"_s, static_cast<double>(m_signOutSerial));
    const QString text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    const bool marked = signOutMark().has_value();
    std::optional<QCoro::Task<bool>> purge;
    if (marked)
        purge.emplace(purgeSignedOutItems());
    m_sessionSavedSinceSignOut = true;
    const quint64 signOuts = m_signOuts;
    // The user may log out while the keyring's unlock prompt is open: the account they
    // left must not be stored once they answer it.
    const auto notSignedOutSince = [self, signOuts] { return self && self->m_signOuts == signOuts; };
    const KeychainStatus status = co_await keychainSaveWith(
        userSignIn ? KeychainAccess::userSignIn : KeychainAccess::background, text, sessionAccount, notSignedOutSince);
    bool purged = true;
    if (purge)
        purged = co_await *purge;
    if (!self)
        co_return status == KeychainStatus::found;
    if (status != KeychainStatus::found) {
        if (signOuts == m_signOuts) {
            m_sessionSavedSinceSignOut = false;
            qCWarning(lcAuth).noquote() << log::formatEvent(u"auth_item_not_saved", {{u"key"_s, sessionAccount}});
        } else {
            log::event(lcAuth(), u"auth_save_dropped", {{u"reason"_s, u"signed_out"_s}});
        }
        co_return false;
    }
    // The prompt may have unlocked what the deletes before it could not reach.
    if (marked && !purged && signOutMark())
        co_await purgeSignedOutItems();
    co_return true;
}

void AuthManager::rememberInBackground(const AuthSession &session)
{
    // The refresh already took the stored e-mail and user id where its answer had none.
    const StoredAccount account{session.refreshToken, session.uid, session.email};
    m_stored = account;
    m_storedWrittenSinceLoad = true;
    launch(
        [](AuthManager *self, StoredAccount item) -> QCoro::Task<> {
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
    // keeps must not sign this user back in at the next launch. The serial grows with
    // every sign-out, and with the clock where the settings could not keep it.
    m_signOutSerial = std::max(m_signOutSerial + 1, now().toMSecsSinceEpoch());
    m_unwrittenMark = m_signOutSerial;
    writeSignOutMark();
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
    const std::optional<QString> refreshToken = m_session  ? std::optional(m_session->refreshToken)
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
    // the read tries its deletes again first.
    if (storedItemsLoaded() && !m_stored)
        startLoadingStoredItems();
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
    const RefusalText refusal = [](int status, const QByteArray &reply) {
        log::event(lcAuth(), u"auth_refresh_rejected", {{u"status"_s, status}});
        return mapServerError(reply).value_or(kRefreshRejected);
    };
    const QByteArray reply =
        co_await postForAnswer(url, "application/x-www-form-urlencoded", body, kRefreshUnreachable, refusal);
    if (!self)
        throw AuthError::server(kRefreshUnreachable);
    const QJsonObject answer = parseObjectOrThrow(reply);
    const std::optional<QString> idToken = stringMember(answer, "id_token"_L1);
    const std::optional<QString> newRefreshToken = stringMember(answer, "refresh_token"_L1);
    if (!idToken || !newRefreshToken)
        throw AuthError::invalidResponse();
    const double lifetime = lifetimeSeconds(answer.value("expires_in"_L1));

    AuthSession session;
    session.email = m_stored ? m_stored->email : m_session ? m_session->email : QString();
    session.uid = stringMember(answer, "user_id"_L1)
                      .value_or(m_stored    ? m_stored->uid
                                : m_session ? m_session->uid
                                            : QString());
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

} // namespace tavi

#include "moc_AuthManager.cpp"
