#pragma once

#include "Odavu/ODRBrowserWaitDialog.h"
#include "Odavu/ODRExternalBrowser.h"
#include "Odavu/ODRExternalUserAgent.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

// Shows a request in the system browser. With a presenting window, a window-modal
// dialog waits in front of it and its Cancel cancels the flow; the redirect comes
// back through the application (its single-instance channel) into
// resumeExternalUserAgentFlowWithURL(). Lives on the main thread.
class ODRExternalUserAgentMac : public ODRExternalUserAgent,
                                public std::enable_shared_from_this<ODRExternalUserAgentMac> {
public:
    static inline const QString webAuthenticationErrorDomain = QStringLiteral("vev.odavu.browser-session");
    static constexpr qint64 webAuthenticationCanceledLogin = 1;

    // A null window means the browser alone. `prefersEphemeralSession` is kept but
    // cannot be honoured: the system browser shares its cookies with itself.
    explicit ODRExternalUserAgentMac(QWidget *presentingWindow = nullptr, bool prefersEphemeralSession = false,
                                     std::shared_ptr<ODRExternalBrowser> browser = {});
    ~ODRExternalUserAgentMac() override;

    bool presentExternalUserAgentRequest(const ODRExternalUserAgentRequest &request,
                                         const std::shared_ptr<ODRExternalUserAgentSession> &session) override;
    void dismissExternalUserAgentAnimated(bool animated, std::function<void()> completion) override;

    // The application hands every callback URL of its schemes here. True when it
    // belonged to this flow and the flow took it.
    bool resumeExternalUserAgentFlowWithURL(const QUrl &URL);
    // The same for whichever user agent is waiting for a URL of that scheme.
    static bool resumeActiveFlowWithURL(const QUrl &URL);

    bool externalUserAgentFlowInProgress() const { return m_externalUserAgentFlowInProgress; }
    bool prefersEphemeralSession() const { return m_prefersEphemeralSession; }
    QWidget *presentationAnchor() const { return m_presentingWindow; }
    ODRBrowserWaitDialog *webAuthenticationSession() const { return m_webAuthenticationSession; }

    void cleanUp();

private:
    void webAuthenticationCancelled();

    bool m_externalUserAgentFlowInProgress = false;
    std::weak_ptr<ODRExternalUserAgentSession> m_session;
    bool m_prefersEphemeralSession = false;
    QPointer<QWidget> m_presentingWindow;
    QPointer<ODRBrowserWaitDialog> m_webAuthenticationSession;
    std::shared_ptr<ODRExternalBrowser> m_browser;
    QString m_redirectScheme;
};
