#pragma once

#include "Odavu/ODRAuthorizationSession.h"
#include "Odavu/ODREndSessionImplementation.h"
#include "Odavu/ODRRegistrationResponse.h"
#include "Odavu/ODRTokenResponse.h"

class QWidget;

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// Runs every browser and network exchange of the OAuth client. Token, discovery and
// registration results always arrive later on the main thread.
class ODRAuthorizationService {
public:
    using TokenCallback = std::function<void(std::optional<ODRTokenResponse>, std::optional<tavi::Error>)>;
    using ConfigurationCallback =
        std::function<void(std::optional<ODRServiceConfiguration>, std::optional<tavi::Error>)>;
    using RegistrationCallback =
        std::function<void(std::optional<ODRRegistrationResponse>, std::optional<tavi::Error>)>;

    // How far an ID token's issue time may lie from now.
    static constexpr std::chrono::seconds kIssuedAtTolerance{600};

    static std::shared_ptr<ODRExternalUserAgentSession>
    presentAuthorizationRequest(const ODRAuthorizationRequest &request,
                                std::shared_ptr<ODRExternalUserAgent> externalUserAgent,
                                ODRAuthorizationSession::Callback callback);
    // The system browser, with a "continue in your browser" dialog on the window when
    // one is given.
    static std::shared_ptr<ODRExternalUserAgentSession>
    presentAuthorizationRequest(const ODRAuthorizationRequest &request, QWidget *presentingWindow,
                                ODRAuthorizationSession::Callback callback, bool prefersEphemeralSession = false);
    static std::shared_ptr<ODRExternalUserAgentSession>
    presentEndSessionRequest(const ODREndSessionRequest &request,
                             std::shared_ptr<ODRExternalUserAgent> externalUserAgent,
                             ODREndSessionImplementation::Callback callback);

    static void performTokenRequest(const ODRTokenRequest &request, TokenCallback callback);
    static void performTokenRequest(const ODRTokenRequest &request,
                                    const std::optional<ODRAuthorizationResponse> &originalAuthorizationResponse,
                                    TokenCallback callback);
    static void discoverServiceConfigurationForIssuer(const QUrl &issuerURL, ConfigurationCallback completion);
    static void discoverServiceConfigurationForDiscoveryURL(const QUrl &discoveryURL, ConfigurationCallback completion);
    static void performRegistrationRequest(const ODRRegistrationRequest &request, RegistrationCallback completion);

    static bool URLMatchesRedirectionURL(const QUrl &URL, const std::optional<QUrl> &redirectionURL);

    // Runs `fn` later on the main thread, also when called there.
    static void dispatchToMain(std::function<void()> fn);
};
