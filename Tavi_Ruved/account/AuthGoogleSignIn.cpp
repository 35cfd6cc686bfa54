/*
 * Runs a Google sign-in and trades its identity token for a session with the identity service. The
 * Google coordinator answers through a callback, which fills a shared QPromise. The coroutine
 * awaits the matching QFuture and then checks three things: that the manager still exists, that a
 * completion actually came, and that no sign-out happened meanwhile. The sign-out count taken at
 * the start goes through signInWithIdpFrom into storeSessionFrom, so a sign-out during the browser
 * round trip also blocks storing the session.
 */
#include "Tavi_Ruved/account/AuthManager.h"

#include "Tavi_Ruved/account/AuthError.h"
#include "Tavi_Ruved/account/AuthManagerCommon.h"
#include "Tavi_Ruved/account/FutureAnswer.h"
#include "Tavi_Ruved/account/GoogleSignInFailure.h"
#include "Tavi_Ruved/account/SignInCancelled.h"
#include "platform/core/EventLog.h"
#include "platform/core/KeychainPolicy.h"
#include "Odavu/ODRException.h"
#include "RiziriRuriDe/RRDSignIn.h"
#include "RiziriRuriDe/RRDSignInCallbackSchemes.h"

#include <QApplication>
#include <QCoroFuture>
#include <QPromise>
#include <QUrlQuery>
#include <QWidget>

#include <memory>
#include <utility>

using namespace Qt::StringLiterals;

namespace tavi {

using namespace authcommon;

namespace {

// These texts reach the screens through AuthError::server, so each one becomes the thrown error's
// what().
const QString kGoogleOpenFailed = u"Couldn't open Google sign-in. Try again."_s;
const QString kGoogleNoIdToken = u"Google did not return a valid identity token."_s;
const QString kGoogleNotRegistered = u"Google sign-in can't finish: Tavi Voviz isn't registered to open its sign-in "
                                     u"links. Start it once with scripts/run, which registers it."_s;

// One completion of the coordinator, with the result and the error kept together as the callback
// received them, so both can travel through a single QFuture.
struct GoogleOutcome {
    std::shared_ptr<RRDSignInResult> result;
    std::optional<Error> error;
};

// Without a QApplication no widget can exist, so there is nothing to present from. Otherwise it
// takes the active window, or failing that the first visible top-level widget in Qt's list order.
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
    // If the manager is destroyed while the browser is open, the code after the await returns
    // quietly instead of touching its members.
    QPointer<AuthManager> self(this);
    // This is the sign-out count when the sign-in starts. A sign-out taken after this point turns
    // the outcome into SignInCancelled.
    const quint64 signOuts = m_signOuts;
    // The user is waiting on this sign-in: the coordinator's keychain may ask to unlock.
    const KeychainSignInScope scope;
    QWidget *window = m_options.presentingWindow ? m_options.presentingWindow() : defaultPresentingWindow();
    if (!window)
        throw AuthError::server(kGoogleOpenFailed);
    // An injected coordinator is used when one is set; otherwise the process-wide shared one is
    // used, so its client id is set again on every sign-in.
    RRDSignIn &coordinator = m_options.googleSignIn ? *m_options.googleSignIn : RRDSignIn::sharedInstance();
    coordinator.setConfiguration(RRDConfiguration::create(m_endpoints.googleClientId));

    // The promise is shared so the completion lambda keeps it alive however long the coordinator
    // holds the callback. start() runs before the future is handed out.
    auto promise = std::make_shared<QPromise<GoogleOutcome>>();
    promise->start();
    QFuture<GoogleOutcome> answered = promise->future();
    try {
        coordinator.signInWithPresentingWindow(
            window, [promise](std::shared_ptr<RRDSignInResult> result, std::optional<Error> error) {
                // The result is added before finish(), so a finished future always carries the
                // outcome.
                promise->addResult(GoogleOutcome{std::move(result), std::move(error)});
                promise->finish();
            });
    } catch (const ODRException &e) {
        // A sign-in that cannot start (no client id, undeclared scheme) is reported, not fatal.
        log::event(lcAuth(), u"auth_google_not_started", {{u"reason"_s, e.reason()}});
        // The browser's answer could not come back: the user is told what registers the
        // app, not which schemes its desktop entry lacks.
        if (!RRDSignInCallbackSchemes(m_endpoints.googleClientId).unsupportedSchemes().isEmpty())
            throw AuthError::server(kGoogleNotRegistered);
        // Any other failure to start shows the coordinator's own reason as it is.
        throw AuthError::server(e.reason());
    }
    // A coordinator that drops the completion uncalled leaves no answer at all.
    const std::optional<GoogleOutcome> answer = co_await answerOf(answered);
    // The manager is gone, so there is nobody left to tell.
    if (!self)
        co_return;
    if (!answer) {
        log::event(lcAuth(), u"auth_google_no_answer", {});
        throw GoogleSignInFailure(RRDSignIn::errorWithString(std::nullopt, RRDSignIn::kUnknown));
    }
    // This is checked before Google's own error, so a sign-out wins over whatever the browser
    // reported.
    if (signOuts != m_signOuts)
        throw SignInCancelled(kSignedOutMeanwhile);
    const GoogleOutcome &outcome = *answer;
    if (outcome.error)
        throw GoogleSignInFailure(*outcome.error);
    const auto user = outcome.result ? outcome.result->user() : nullptr;
    // A missing result, user or token, or an empty token string, all get the same message.
    if (!user || !user->idToken() || user->idToken()->tokenString().isEmpty())
        throw AuthError::server(kGoogleNoIdToken);
    const QString idToken = user->idToken()->tokenString();
    // The access token is optional; an empty string is sent when Google gives none.
    const QString accessToken = user->accessToken() ? user->accessToken()->tokenString() : QString();
    // The starting count is passed on, not the current m_signOuts, so a sign-out taken during the
    // browser step still counts.
    co_await signInWithIdpFrom(googleProviderId, idToken, accessToken, signOuts);
}

// Callers here have no earlier starting point, so the count taken at this call is used.
QCoro::Task<> AuthManager::signInWithIdp(QString providerId, QString idToken, QString accessToken)
{
    co_await signInWithIdpFrom(std::move(providerId), std::move(idToken), std::move(accessToken), m_signOuts);
}

// The tokens are wrapped in a form-style postBody. Each value is percent-encoded first, so an "&"
// or "=" inside a token cannot split it into other items.
QCoro::Task<> AuthManager::signInWithIdpFrom(QString providerId, QString idToken, QString accessToken, quint64 signOuts)
{
    QUrlQuery items;
    items.addQueryItem(u"id_token"_s, QString::fromLatin1(QUrl::toPercentEncoding(idToken)));
    items.addQueryItem(u"providerId"_s, QString::fromLatin1(QUrl::toPercentEncoding(providerId)));
    items.addQueryItem(u"access_token"_s, QString::fromLatin1(QUrl::toPercentEncoding(accessToken)));
    QJsonObject body;
    body.insert(u"postBody"_s, items.query(QUrl::FullyEncoded));
    body.insert(u"requestUri"_s, idpRequestUri);
    body.insert(u"returnIdpCredential"_s, true);
    // storeSessionFrom requires both idToken and refreshToken in the answer, and this flag asks
    // for them.
    body.insert(u"returnSecureToken"_s, true);
    const QJsonObject answer = co_await postIdentityJSON(identityEndpoint(u"signInWithIdp"_s), body);
    // The fallback e-mail is empty, so the session's address comes only from the service's answer.
    co_await storeSessionFrom(answer, QString(), signOuts);
}

} // namespace tavi
