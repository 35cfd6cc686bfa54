#pragma once

#include "KVSOdavu/KVSKeychainStore.h"
#include "Odavu/ODRAuthorizationResponse.h"
#include "Odavu/ODRExternalUserAgent.h"
#include "Odavu/ODRExternalUserAgentSession.h"
#include "Odavu/ODRServiceConfiguration.h"
#include "RiziriRuriDe/RRDAuthFlow.h"
#include "RiziriRuriDe/RRDAuthStateMigration.h"
#include "RiziriRuriDe/RRDConfiguration.h"
#include "RiziriRuriDe/RRDGoogleUser.h"
#include "RiziriRuriDe/RRDSignInInternalOptions.h"

#include <QSettings>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

// Signs the user in with a Google account through the system browser: builds the
// authorization request, exchanges the code, reads the profile, keeps the state in
// the keychain and answers on the main thread, exactly once per request. Also
// restores, adds scopes, signs out and disconnects. Main thread only.
class RRDSignIn {
public:
    static inline const QString errorDomain = QStringLiteral("duz.ovozed.UVEDedoDa");
    enum ErrorCode : qint64 {
        kUnknown = -1,
        kKeychain = -2,
        kHasNoAuthInKeychain = -4,
        kCanceled = -5,
        kScopesAlreadyGranted = -8,
        kMismatchWithCurrentUser = -9,
    };
    static inline const QString keychainItemName = QStringLiteral("auth");
    static inline const QString redirectPath = QStringLiteral("/oauth2callback");
    static inline const QString devicePolicyCallbackPath = QStringLiteral("/emmcallback");
    // Marks the request a device-policy restart made.
    static inline const QString devicePolicyRestartParameter = QStringLiteral("emmres");
    static inline const QString appHasRunBeforeKey = QStringLiteral("RRD_AppHasRunBefore");
    static inline const QString canceledText = QStringLiteral("The user canceled the sign-in flow.");
    static inline const QString invalidArgumentException = QStringLiteral("NSInvalidArgumentException");
    // A stored access token this far from expiry is used as it is.
    static constexpr std::chrono::seconds kMinimumTokenLifetime{600};
    static constexpr std::chrono::seconds kDevicePolicyRestartDelay{1};
    static constexpr double kFetchMaxRetryInterval = 15.0;

    using SignInCompletion = RRDSignInInternalOptions::Completion;
    using UserCompletion = std::function<void(std::shared_ptr<RRDGoogleUser>, std::optional<tavi::Error>)>;
    using DisconnectCompletion = std::function<void(std::optional<tavi::Error>)>;
    // Makes the user agent that shows a request for a window (null: the browser alone).
    using UserAgentFactory = std::function<std::shared_ptr<ODRExternalUserAgent>(QWidget *)>;

    // Made on first use with the keychain item "auth" and the app's settings.
    static RRDSignIn &sharedInstance();
    // The shared instance when something has made it, else null; never makes it.
    static RRDSignIn *sharedInstanceIfMade();
    // Removes the shared instance's stored session without making the instance (on
    // the keychain lane, after the keychain work already queued).
    static void removeStoredSession();

    // `settings` keeps the first-run flag; the app's settings when null.
    RRDSignIn(std::shared_ptr<KVSKeychainStore> keychainStore, std::shared_ptr<RRDAuthStateMigration> migration,
              std::shared_ptr<QSettings> settings = {});
    ~RRDSignIn();
    RRDSignIn(const RRDSignIn &) = delete;
    RRDSignIn &operator=(const RRDSignIn &) = delete;

    RRDConfigurationPtr configuration() const { return m_configuration; }
    void setConfiguration(RRDConfigurationPtr configuration) { m_configuration = std::move(configuration); }
    std::shared_ptr<RRDGoogleUser> currentUser() const { return m_currentUser; }
    void setCurrentUser(std::shared_ptr<RRDGoogleUser> user) { m_currentUser = std::move(user); }
    void setUserAgentFactory(UserAgentFactory factory) { m_userAgentFactory = std::move(factory); }
    void setDevicePolicyRestartDelay(std::chrono::milliseconds delay) { m_devicePolicyRestartDelay = delay; }

    // These throw ODRException (named NSInvalidArgumentException) for a missing
    // configuration, client id, window or URL scheme, before anything is shown.
    void signInWithPresentingWindow(QWidget *presentingWindow, SignInCompletion completion);
    void signInWithPresentingWindow(QWidget *presentingWindow, std::optional<QString> hint,
                                    SignInCompletion completion);
    void signInWithPresentingWindow(QWidget *presentingWindow, std::optional<QString> hint,
                                    const QStringList &additionalScopes, std::optional<QString> nonce,
                                    SignInCompletion completion);
    void addScopes(const QStringList &scopes, QWidget *presentingWindow, SignInCompletion completion);
    void restorePreviousSignInWithCompletion(UserCompletion completion);
    // These two answer from the session read from the keychain off the window thread
    // when the coordinator was made: until that read is done
    // (storedSessionLoaded()), as if nothing was stored.
    bool restorePreviousSignInNoRefresh();
    bool hasPreviousSignIn();
    bool storedSessionLoaded() const { return m_storedSessionLoaded; }
    // Runs `fn` once the stored session has been read: now when it has been.
    void afterStoredSessionLoaded(std::function<void()> fn);
    // Forgets the user at once and stops a sign-in under way as cancelSignIn() does; the
    // keychain item goes on the keychain lane.
    void signOut();
    void disconnectWithCompletion(DisconnectCompletion completion);
    // A redirect the app received by URL scheme. True when a waiting sign-in took it. A
    // device-policy restart counts only with the state of the sign-in under way, and
    // once per sign-in.
    bool handleURL(const QUrl &url);
    // Gives up the request under way at whatever step it is in (the browser, the code
    // exchange, the profile fetch, the keychain save): its caller is answered with the
    // cancel code now, and nothing it still produces becomes the user or the stored
    // session.
    void cancelSignIn();
    bool signInInProgress() const { return m_currentAuthorizationFlow != nullptr; }

    const ODRServiceConfiguration &odavuConfiguration() const { return m_odavuConfiguration; }
    static RRDConfigurationPtr configurationFromBundle();
    // Every Linux this runs on has what the 9.0 check stood for.
    static bool isOperatingSystemAtLeast9() { return true; }
    static tavi::Error errorWithString(const std::optional<QString> &text, qint64 code);

private:
    struct PendingSave;

    void signInWithOptions(std::shared_ptr<RRDSignInInternalOptions> options);
    // Answers the current request with the cancel code and keeps nothing it produces
    // later. A save of it on the keychain lane is undone when `undoSave` (a sign-out
    // removes the item anyway).
    void abandonCurrentRequest(bool undoSave);
    // Cancels the browser step under way; its completion, outdated by then, answers
    // nobody.
    void dropAuthorizationFlow();
    void abandonPendingSave(bool undoSave);
    void assertValidParameters(const RRDSignInInternalOptions &options) const;
    void authenticateWithOptions(std::shared_ptr<RRDSignInInternalOptions> options);
    void authenticateInteractivelyWithOptions(std::shared_ptr<RRDSignInInternalOptions> options);
    QVariantMap additionalParametersFromOptions(const RRDSignInInternalOptions &options) const;
    QUrl redirectURLWithOptions(const RRDSignInInternalOptions &options) const;
    void processAuthorizationResponse(const std::shared_ptr<RRDSignInInternalOptions> &options,
                                      const std::optional<ODRAuthorizationResponse> &response,
                                      const std::optional<tavi::Error> &error);
    void runFlow(const std::shared_ptr<RRDAuthFlow> &flow, const std::shared_ptr<RRDSignInInternalOptions> &options);
    void maybeFetchToken(const std::shared_ptr<RRDAuthFlow> &flow,
                         const std::shared_ptr<RRDSignInInternalOptions> &options);
    void addStillCurrentCallback(const std::shared_ptr<RRDAuthFlow> &flow,
                                 std::shared_ptr<RRDSignInInternalOptions> options);
    void addDecodeIdTokenCallback(const std::shared_ptr<RRDAuthFlow> &flow);
    void addSaveAuthCallback(const std::shared_ptr<RRDAuthFlow> &flow,
                             std::shared_ptr<RRDSignInInternalOptions> options);
    void addCompletionCallback(const std::shared_ptr<RRDAuthFlow> &flow,
                               std::shared_ptr<RRDSignInInternalOptions> options);
    void completeOptions(const std::shared_ptr<RRDSignInInternalOptions> &options,
                         std::shared_ptr<RRDSignInResult> result, std::optional<tavi::Error> error);
    bool handleDevicePolicyAppURL(const QUrl &url);
    bool isFreshInstall();
    void removeAllKeychainEntries();
    void disconnectLoaded(DisconnectCompletion completion);
    static RRDProfileDataPtr profileDataWithIDToken(const QString &idToken);

    std::shared_ptr<RRDSignInInternalOptions> m_currentOptions;
    ODRServiceConfiguration m_odavuConfiguration;
    std::shared_ptr<ODRExternalUserAgentSession> m_currentAuthorizationFlow;
    // The state of the browser step's request: a device-policy restart must carry it.
    std::optional<QString> m_currentRequestState;
    std::shared_ptr<KVSKeychainStore> m_keychainStore;
    std::shared_ptr<RRDGoogleUser> m_currentUser;
    RRDConfigurationPtr m_configuration;
    std::shared_ptr<QSettings> m_settings;
    UserAgentFactory m_userAgentFactory;
    // Which browser step is current; the answer of an abandoned one is ignored.
    quint64 m_presentation = 0;
    // What the keychain item holds as far as this coordinator knows, and whether the
    // first read of it is done. The generation counts local saves and removals, so an
    // older read or save that lands late does not undo a newer one.
    std::shared_ptr<ODRAuthState> m_storedState;
    bool m_storedSessionLoaded = false;
    quint64 m_storedGeneration = 0;
    QList<std::function<void()>> m_afterLoad;
    // The current request's save while it is on the keychain lane.
    std::shared_ptr<PendingSave> m_pendingSave;
    std::chrono::milliseconds m_devicePolicyRestartDelay = kDevicePolicyRestartDelay;
    // Answers from the keychain lane and timers check it: the coordinator may be gone.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
