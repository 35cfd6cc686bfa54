// The start of a request: its checks, the browser step and the redirect that ends it.

#include "Odavu/ODRAuthorizationService.h"
#include "Odavu/ODRErrorUtilities.h"
#include "Odavu/ODRException.h"
#include "RiziriRuriDe/RRDSignIn.h"
#include "RiziriRuriDe/RRDSignInCallbackSchemes.h"
#include "RiziriRuriDe/RRDSignInInternal.h"
#include "RiziriRuriDe/RRDSignInPreferences.h"
#include "platform/core/EventLog.h"

#include <QCoreApplication>
#include <QTimer>
#include <QUrlQuery>

using namespace tavi::signin::detail;

// Dispatches only on the path. The scheme is not checked here, so any scheme with these paths
// reaches the sign-in.
bool RRDSignIn::handleURL(const QUrl &url)
{
    if (url.path() == redirectPath) {
        // The session is copied because resuming it can run its completion, which resets or
        // replaces m_currentAuthorizationFlow. The member is cleared only while it still holds
        // this session.
        const auto flow = m_currentAuthorizationFlow;
        // Anyone may open a URL of the app's scheme: one that is not the answer to the
        // request under way is ignored, and the sign-in goes on waiting for the real one.
        if (flow && !flow->redirectMatchesPendingRequest(url)) {
            return false;
        }
        if (flow && flow->resumeExternalUserAgentFlowWithURL(url)) {
            if (m_currentAuthorizationFlow == flow)
                m_currentAuthorizationFlow.reset();
            return true;
        }
        // With no browser step waiting, the redirect is not taken and the caller gets false.
        return false;
    }
    if (url.path() == devicePolicyCallbackPath)
        return handleDevicePolicyAppURL(url);
    return false;
}

bool RRDSignIn::handleDevicePolicyAppURL(const QUrl &url)
{
    const QUrlQuery query(url);
    // Only the restart_auth action is handled. Any other action is refused without a log entry.
    if (query.queryItemValue(QStringLiteral("action"), QUrl::FullyDecoded) != QStringLiteral("restart_auth"))
        return false;
    // Any web page can open this link: only the sign-in under way may be restarted, by
    // a link that carries its state, and only once, so a page cannot keep steering it.
    const auto options = m_currentOptions;
    // Taking every state value makes a repeated state parameter fail the size check below.
    const QStringList states = query.allQueryItemValues(QStringLiteral("state"), QUrl::FullyDecoded);
    const char16_t *ignored = nullptr;
    // The checks run in order and the first that applies is logged. There must be a current
    // request, its window must still exist, and a browser step must be waiting.
    if (!options || !options->presentingWindow || !m_currentAuthorizationFlow)
        ignored = u"no_sign_in";
    else if (states.size() != 1 || !m_currentRequestState || states.first() != *m_currentRequestState)
        ignored = u"state";
    else if (options->extraParams.contains(devicePolicyRestartParameter))
        ignored = u"restarted";
    if (ignored) {
        tavi::log::event(lcSignIn(), u"rrd_device_policy_link_ignored", {{QStringLiteral("reason"), ignored}});
        return false;
    }
    // The waiting browser step is cancelled before the restart. Its completion then answers
    // nobody, so the caller is not told of a cancel.
    dropAuthorizationFlow();
    // Marked as a continuation so that signInWithOptions hands the caller over instead of
    // cancelling the current request.
    const auto continuation =
        options->optionsWithExtraParameters({{devicePolicyRestartParameter, QStringLiteral("1")}}, true);
    std::weak_ptr<int> alive = m_alive;
    // The restart runs from the event loop after m_devicePolicyRestartDelay, which is one second
    // unless setDevicePolicyRestartDelay changed it. alive guards against a coordinator destroyed
    // in the meantime.
    QTimer::singleShot(m_devicePolicyRestartDelay, QCoreApplication::instance(), [this, alive, options, continuation] {
        if (!alive.lock())
            return;
        // A sign-in started meanwhile has already answered the restarted request's
        // caller; the continuation must neither answer it again nor touch the new one.
        if (m_currentOptions != options)
            return;
        // The copy is validated again as an interactive request and can throw, for example when
        // its window closed during the delay.
        try {
            signInWithOptions(continuation);
        } catch (const std::exception &e) {
            // The window went away during the delay: the caller hears of it, the event
            // loop does not.
            m_currentOptions.reset();
            // Clearing the current request and both completions leaves the thrown error, sent
            // later on the main thread, as the caller's only answer.
            options->completion = nullptr;
            if (auto completion = std::exchange(continuation->completion, nullptr))
                dispatchToMain([completion, error = errorWithString(QString::fromUtf8(e.what()), kUnknown)] {
                    completion(nullptr, error);
                });
        }
    });
    // True means the link was taken, even though the restart itself happens later.
    return true;
}

// The chain of one request.

void RRDSignIn::assertValidParameters(const RRDSignInInternalOptions &options) const
{
    // The checks run in order and throw at the first failure, before any state changes or anything
    // is shown.
    if (!m_configuration)
        throw ODRException(invalidArgumentException,
                           QStringLiteral("No active configuration. Make sure the Google client id setting "
                                          "(TAVI_GOOGLE_CLIENT_ID) is set."));
    if (!options.configuration || options.configuration->clientID().isEmpty())
        throw ODRException(invalidArgumentException,
                           QStringLiteral("You must specify |clientID| in |RRDConfiguration|"));
    if (!options.presentingWindow)
        throw ODRException(invalidArgumentException, QStringLiteral("|presentingWindow| must be set."));
    // The scheme derived from the client id must be one the app declares, or the browser's
    // redirect could not reach the app.
    const QStringList missing = RRDSignInCallbackSchemes(options.configuration->clientID()).unsupportedSchemes();
    if (!missing.isEmpty())
        throw ODRException(invalidArgumentException,
                           QStringLiteral("Your app is missing support for the following URL schemes: %1")
                               .arg(missing.join(QStringLiteral(", "))));
}

void RRDSignIn::signInWithOptions(std::shared_ptr<RRDSignInInternalOptions> options)
{
    // Validation comes before m_currentOptions changes, so a throwing call leaves the request
    // under way untouched.
    if (options->interactive)
        assertValidParameters(*options);
    if (options->continuation) {
        // The continuation carries the caller on; the request it continues is done.
        if (const auto previous = std::exchange(m_currentOptions, options); previous && previous != options)
            previous->completion = nullptr;
    } else {
        // A request already waiting is answered with the cancel code rather than lost.
        if (m_currentOptions && m_currentOptions != options)
            abandonCurrentRequest(true);
        m_currentOptions = options;
    }
    if (options->interactive) {
        authenticateWithOptions(options);
        return;
    }
    // Silent path: a user already in memory is refreshed first. A refresh error falls back to the
    // stored keychain state instead of answering with that error.
    if (const auto user = m_currentUser) {
        user->refreshTokensIfNeededWithCompletion(
            [this, options](std::shared_ptr<RRDGoogleUser> refreshed, std::optional<tavi::Error> error) {
                if (error) {
                    authenticateWithOptions(options);
                    return;
                }
                // A successful refresh answers at once, without going through runFlow.
                completeOptions(options, std::make_shared<RRDSignInResult>(refreshed, std::nullopt), std::nullopt);
            });
        return;
    }
    authenticateWithOptions(options);
}

void RRDSignIn::authenticateWithOptions(std::shared_ptr<RRDSignInInternalOptions> options)
{
    if (options->interactive) {
        authenticateInteractivelyWithOptions(options);
        return;
    }
    // Waits for the first keychain read, so a restore right after launch does not report
    // kHasNoAuthInKeychain just because the read is still running.
    afterStoredSessionLoaded([this, options] {
        const auto state = m_storedState;
        // A stored state that is not authorized counts as nothing stored.
        if (state && state->isAuthorized()) {
            auto flow = std::make_shared<RRDAuthFlow>();
            flow->authState = state;
            runFlow(flow, options);
            return;
        }
        completeOptions(options, nullptr, tavi::Error(errorDomain, kHasNoAuthInKeychain));
    });
}

QUrl RRDSignIn::redirectURLWithOptions(const RRDSignInInternalOptions &options) const
{
    // Example: client id "a.B.c" gives scheme "c.b.a" and the redirect "c.b.a:/oauth2callback".
    const QString scheme = RRDSignInCallbackSchemes(options.configuration->clientID()).clientIdentifierScheme();
    return QUrl(QStringLiteral("%1:%2").arg(scheme, redirectPath));
}

QVariantMap RRDSignIn::additionalParametersFromOptions(const RRDSignInInternalOptions &options) const
{
    // include_granted_scopes is always sent, while audience, login_hint and hd are sent only when
    // set. The version and environment tags go last, so extraParams cannot replace them.
    QVariantMap parameters{{QStringLiteral("include_granted_scopes"), QStringLiteral("true")}};
    if (options.configuration->serverClientID())
        parameters.insert(QStringLiteral("audience"), *options.configuration->serverClientID());
    if (options.loginHint)
        parameters.insert(QStringLiteral("login_hint"), *options.loginHint);
    if (options.configuration->hostedDomain())
        parameters.insert(QStringLiteral("hd"), *options.configuration->hostedDomain());
    for (auto it = options.extraParams.cbegin(); it != options.extraParams.cend(); ++it)
        parameters.insert(it.key(), it.value());
    parameters.insert(RRDSignInPreferences::versionParameter, RRDSignInPreferences::versionTag());
    parameters.insert(RRDSignInPreferences::environmentParameter, RRDSignInPreferences::environmentTag());
    return parameters;
}

void RRDSignIn::authenticateInteractivelyWithOptions(std::shared_ptr<RRDSignInInternalOptions> options)
{
    const QVariantMap parameters = additionalParametersFromOptions(*options);
    const QUrl redirect = redirectURLWithOptions(*options);
    // The presence of a nonce decides which request form is built.
    const auto request =
        options->nonce
            ? ODRAuthorizationRequest::withScopesAndNonce(m_odavuConfiguration, options->configuration->clientID(),
                                                          options->scopes, redirect, QStringLiteral("code"),
                                                          options->nonce, parameters)
            : ODRAuthorizationRequest::withScopes(m_odavuConfiguration, options->configuration->clientID(),
                                                  std::nullopt, options->scopes, redirect, QStringLiteral("code"),
                                                  parameters);
    // Each presentation gets a new number. A completion whose number is no longer current belongs
    // to an abandoned browser step and is dropped.
    const quint64 presentation = ++m_presentation;
    // The completion sets this, so the code after the call can tell whether the completion already
    // ran before the call returned.
    auto finished = std::make_shared<bool>(false);
    auto flow = ODRAuthorizationService::presentAuthorizationRequest(
        request, m_userAgentFactory(options->presentingWindow),
        [this, options, presentation, finished](std::optional<ODRAuthorizationResponse> response,
                                                std::optional<tavi::Error> error) {
            *finished = true;
            if (presentation != m_presentation)
                return;
            // The session is cleared before processing, so signInInProgress is false while the
            // rest of the chain runs.
            m_currentAuthorizationFlow.reset();
            processAuthorizationResponse(options, response, error);
        });
    // A browser that could not be opened ends the flow before this returns; that flow
    // is over and must not count as a sign-in in progress.
    if (!*finished && presentation == m_presentation) {
        m_currentAuthorizationFlow = std::move(flow);
        // Kept so that handleDevicePolicyAppURL can require a link to carry this request's state.
        m_currentRequestState = request.state();
    }
}

void RRDSignIn::processAuthorizationResponse(const std::shared_ptr<RRDSignInInternalOptions> &options,
                                             const std::optional<ODRAuthorizationResponse> &response,
                                             const std::optional<tavi::Error> &error)
{
    // Every outcome becomes a flow with either an auth state or an error, and all of them go on
    // through runFlow.
    auto flow = std::make_shared<RRDAuthFlow>();
    if (response) {
        const auto code = response->authorizationCode();
        // A response without a non-empty code is an error. Its error parameter becomes the text:
        // access_denied maps to kCanceled, and any other value, or none, maps to kUnknown.
        if (code && !code->isEmpty()) {
            flow->authState = ODRAuthState::create(*response);
        } else {
            const QVariant errorValue = response->additionalParameters().value(QStringLiteral("error"));
            const std::optional<QString> text =
                errorValue.isValid() ? std::optional(errorValue.toString()) : std::nullopt;
            flow->error = errorWithString(text, text == QStringLiteral("access_denied") ? kCanceled : kUnknown);
        }
    } else if (error && error->domain == ODRErrorDomainOAuthAuthorization) {
        // The redirect carried an OAuth error instead of a code; the server's own
        // explanation goes with it when there is one.
        const QVariantMap answer = error->userInfo.value(ODROAuthErrorResponseErrorKey).toMap();
        const QVariant errorValue = answer.value(QStringLiteral("error"));
        const QString description = answer.value(QStringLiteral("error_description")).toString().trimmed();
        std::optional<QString> text = errorValue.isValid() ? std::optional(errorValue.toString()) : std::nullopt;
        // Example: invalid_scope with the description "Bad scope" gives the text "Bad scope
        // (invalid_scope)" and kUnknown. access_denied stays bare with kCanceled.
        const qint64 code = text == QStringLiteral("access_denied") ? kCanceled : kUnknown;
        // A denial is the user's own cancel and keeps its bare code.
        if (!description.isEmpty() && code != kCanceled)
            text = text ? QStringLiteral("%1 (%2)").arg(description, *text) : description;
        flow->error = errorWithString(text, code);
    } else {
        // Both user and program cancels become kCanceled with canceledText. Any other error keeps
        // its localized description as kUnknown, and no error at all gives kUnknown with no text.
        const bool canceled =
            error && error->domain == ODRErrorDomainGeneral &&
            (error->code == ODRGeneralErrorUserCanceledFlow || error->code == ODRGeneralErrorProgramCanceledFlow);
        flow->error =
            canceled ? errorWithString(canceledText, kCanceled)
                     : errorWithString(error ? std::optional(error->localizedDescription()) : std::nullopt, kUnknown);
    }
    runFlow(flow, options);
}
