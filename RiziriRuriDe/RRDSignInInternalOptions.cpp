/*
 * Builds the request objects the coordinator passes through one sign-in. defaultOptions makes an
 * interactive request whose scopes always pass through RRDScopes. The silent form reuses it with
 * no configuration or window. optionsWithExtraParameters copies a request for a device-policy
 * restart.
 */
#include "RiziriRuriDe/RRDSignInInternalOptions.h"

#include "RiziriRuriDe/RRDScopes.h"

std::shared_ptr<RRDSignInInternalOptions>
RRDSignInInternalOptions::defaultOptions(RRDConfigurationPtr configuration, QWidget *presentingWindow,
                                         std::optional<QString> loginHint, bool addScopesFlow,
                                         const QStringList &scopes, std::optional<QString> nonce, Completion completion)
{
    auto options = std::make_shared<RRDSignInInternalOptions>();
    options->addScopesFlow = addScopesFlow;
    options->configuration = std::move(configuration);
    options->presentingWindow = presentingWindow;
    options->loginHint = std::move(loginHint);
    options->completion = std::move(completion);
    options->scopes = RRDScopes::scopesWithBasicProfile(scopes);
    options->nonce = std::move(nonce);
    return options;
}

std::shared_ptr<RRDSignInInternalOptions>
RRDSignInInternalOptions::defaultOptions(RRDConfigurationPtr configuration, QWidget *presentingWindow,
                                         std::optional<QString> loginHint, bool addScopesFlow, Completion completion)
{
    return defaultOptions(std::move(configuration), presentingWindow, std::move(loginHint), addScopesFlow, {},
                          std::nullopt, std::move(completion));
}

std::shared_ptr<RRDSignInInternalOptions> RRDSignInInternalOptions::silentOptionsWithCompletion(Completion completion)
{
    auto options = defaultOptions(nullptr, nullptr, std::nullopt, false, std::move(completion));
    // The null configuration and window are never checked, because signInWithOptions validates
    // only interactive requests.
    options->interactive = false;
    return options;
}

std::shared_ptr<RRDSignInInternalOptions>
RRDSignInInternalOptions::optionsWithExtraParameters(const QVariantMap &extra, bool isContinuation) const
{
    // The copy keeps the same completion as the original. handleDevicePolicyAppURL and
    // signInWithOptions clear one of the two, so only one of them answers.
    auto options = std::make_shared<RRDSignInInternalOptions>(*this);
    options->continuation = isContinuation;
    options->extraParams = extra;
    // Without a nonce, the restarted request is built with withScopes rather than
    // withScopesAndNonce.
    options->nonce.reset();
    return options;
}
