/*
 * Describes one sign-in request as a shared object. The coordinator keeps it as m_currentOptions
 * and hands it to every step until the caller is answered. When another request supersedes it, its
 * completion is set to null, so a cleared completion means the caller must not be answered again.
 */
#pragma once

#include "RiziriRuriDe/RRDConfiguration.h"
#include "platform/core/Error.h"

#include <QPointer>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class RRDSignInResult;

// One sign-in request: how it runs and whom it answers.
class RRDSignInInternalOptions {
public:
    using Completion = std::function<void(std::shared_ptr<RRDSignInResult>, std::optional<tavi::Error>)>;

    static std::shared_ptr<RRDSignInInternalOptions>
    defaultOptions(RRDConfigurationPtr configuration, QWidget *presentingWindow, std::optional<QString> loginHint,
                   bool addScopesFlow, const QStringList &scopes, std::optional<QString> nonce, Completion completion);
    static std::shared_ptr<RRDSignInInternalOptions> defaultOptions(RRDConfigurationPtr configuration,
                                                                    QWidget *presentingWindow,
                                                                    std::optional<QString> loginHint,
                                                                    bool addScopesFlow, Completion completion);
    static std::shared_ptr<RRDSignInInternalOptions> silentOptionsWithCompletion(Completion completion);
    // A copy that keeps everything but the nonce.
    std::shared_ptr<RRDSignInInternalOptions> optionsWithExtraParameters(const QVariantMap &extraParams,
                                                                         bool continuation) const;

    // Only silent restores set this to false. Only interactive requests are validated and sent to
    // the browser.
    bool interactive = true;
    // Set on a device-policy restart copy, which takes over the current request instead of
    // cancelling it.
    bool continuation = false;
    bool addScopesFlow = false;
    // These are inserted after audience, login_hint and hd, so a key here replaces those. The
    // restart marker lives here.
    QVariantMap extraParams;
    RRDConfigurationPtr configuration;
    // A window that has been destroyed reads as null, so a later validation or restart check
    // refuses it.
    QPointer<QWidget> presentingWindow;
    Completion completion;
    QStringList scopes;
    std::optional<QString> loginHint;
    // When set, the authorization request is built with the nonce.
    std::optional<QString> nonce;
};
