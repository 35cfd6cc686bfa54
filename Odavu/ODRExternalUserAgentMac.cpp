/*
 * Connects a flow to the system browser. presentExternalUserAgentRequest opens the request URL and
 * registers this agent in a process-wide list of weak pointers. Given a presenting window, it also
 * opens a wait dialog whose Cancel fails the session. The application passes callback URLs to
 * resumeActiveFlowWithURL, which offers them to each live agent. An agent forwards a URL only when
 * the scheme matches and the session confirms it answers the pending request. cleanUp ends an
 * agent's part in a flow by dropping the session, clearing the flag and dialog, and leaving the
 * list.
 */
#include "Odavu/ODRExternalUserAgentMac.h"

#include "Odavu/ODRAuthState.h"
#include "Odavu/ODRAuthorizationService.h"
#include "Odavu/ODRBrowserWaitDialog.h"
#include "Odavu/ODRErrorUtilities.h"
#include "Odavu/ODRSystemBrowser.h"
#include "platform/core/AppConfig.h"

#include <vector>

namespace {
// The user agents waiting for a redirect, for the application's URL hand-over.
std::vector<std::weak_ptr<ODRExternalUserAgentMac>> &activeAgents()
{
    // Weak pointers, so the list never keeps an agent alive; dead entries are pruned on each
    // present and in cleanUp.
    static std::vector<std::weak_ptr<ODRExternalUserAgentMac>> agents;
    return agents;
}
} // namespace

ODRExternalUserAgentMac::ODRExternalUserAgentMac(QWidget *presentingWindow, bool prefersEphemeralSession,
                                                 std::shared_ptr<ODRExternalBrowser> browser)
    : m_prefersEphemeralSession(prefersEphemeralSession),
      m_presentingWindow(presentingWindow),
      m_browser(browser ? std::move(browser) : std::make_shared<ODRSystemBrowser>())
{
}

ODRExternalUserAgentMac::~ODRExternalUserAgentMac()
{
    // Every connection from the dialog is cut before closing it, so nothing it emits from here
    // reaches this agent.
    if (m_webAuthenticationSession) {
        QObject::disconnect(m_webAuthenticationSession, nullptr, nullptr, nullptr);
        m_webAuthenticationSession->close();
    }
}

bool ODRExternalUserAgentMac::presentExternalUserAgentRequest(
    const ODRExternalUserAgentRequest &request, const std::shared_ptr<ODRExternalUserAgentSession> &session)
{
    // A second present while one runs is refused without touching the running flow's state.
    if (m_externalUserAgentFlowInProgress)
        return false;
    m_externalUserAgentFlowInProgress = true;
    m_session = session;
    m_redirectScheme = request.redirectScheme();
    const QUrl url = request.externalUserAgentRequestURL();
    // Only a web page may be opened: the desktop would hand file:, smb: or any other
    // scheme to whatever program claims it, and plain http would show the request to
    // the network.
    const bool webPage = tavi::config::isSecureOrLoopback(url) && url.scheme().startsWith(u"http", Qt::CaseInsensitive);

    auto &agents = activeAgents();
    std::erase_if(agents, [](const auto &agent) { return agent.expired(); });
    // weak_from_this is empty unless this agent is owned by a std::shared_ptr, as the factory
    // functions below arrange.
    agents.push_back(weak_from_this());

    if (m_presentingWindow) {
        // cleanUp undoes the flag and registration; the session is not told here, so the caller's
        // handling of false reports it.
        if (!webPage || !m_browser->openURL(url)) {
            cleanUp();
            return false;
        }
        // The dialog is a child of the presenting window, which owns it.
        auto *dialog = new ODRBrowserWaitDialog(m_presentingWindow);
        m_webAuthenticationSession = dialog;
        std::weak_ptr<ODRExternalUserAgentMac> weakSelf = weak_from_this();
        QObject::connect(dialog, &ODRBrowserWaitDialog::cancelRequested, dialog, [weakSelf] {
            if (auto self = weakSelf.lock())
                self->webAuthenticationCancelled();
        });
        dialog->open();
        return true;
    }

    // Here the session is failed with a browser-open error and false is returned as well. For an
    // ODRExternalUserAgentFlow the first finish takes the callback, and the other finds none.
    if (!webPage || !m_browser->openURL(url)) {
        cleanUp();
        if (session)
            session->failExternalUserAgentFlowWithError(ODRErrorUtilities::errorWithCode(
                ODRGeneralErrorBrowserOpen, std::nullopt, QStringLiteral("Unable to open the browser.")));
        return false;
    }
    return true;
}

void ODRExternalUserAgentMac::webAuthenticationCancelled()
{
    // Locked before cleanUp, which resets m_session.
    auto session = m_session.lock();
    m_webAuthenticationSession = nullptr;
    // The flow is over for this user agent too; a later present may start afresh.
    cleanUp();
    if (session)
        session->failExternalUserAgentFlowWithError(ODRErrorUtilities::errorWithCode(
            ODRGeneralErrorUserCanceledFlow, tavi::Error(webAuthenticationErrorDomain, webAuthenticationCanceledLogin),
            std::nullopt));
}

bool ODRExternalUserAgentMac::resumeExternalUserAgentFlowWithURL(const QUrl &URL)
{
    // The scheme comparison ignores case, so a redirect scheme com.example.app matches
    // COM.Example.App:/cb. An empty scheme matches nothing.
    if (!m_externalUserAgentFlowInProgress || m_redirectScheme.isEmpty() ||
        URL.scheme().compare(m_redirectScheme, Qt::CaseInsensitive) != 0)
        return false;
    auto session = m_session.lock();
    // What the application hands over may come from anyone: only the answer to this
    // flow's request may end it.
    if (!session || !session->redirectMatchesPendingRequest(URL))
        return false;
    return session->resumeExternalUserAgentFlowWithURL(URL, nullptr);
}

bool ODRExternalUserAgentMac::resumeActiveFlowWithURL(const QUrl &URL)
{
    // Copy first: resuming dismisses the agent, which may end its life.
    std::vector<std::shared_ptr<ODRExternalUserAgentMac>> agents;
    // Only live agents are copied; the first that takes the URL ends the search.
    for (const auto &weak : activeAgents())
        if (auto agent = weak.lock())
            agents.push_back(agent);
    for (const auto &agent : agents)
        if (agent->resumeExternalUserAgentFlowWithURL(URL))
            return true;
    return false;
}

void ODRExternalUserAgentMac::dismissExternalUserAgentAnimated(bool, std::function<void()> completion)
{
    if (m_externalUserAgentFlowInProgress) {
        // Taken before cleanUp clears the member, so the dialog can still be closed.
        QPointer<ODRBrowserWaitDialog> dialog = m_webAuthenticationSession;
        cleanUp();
        if (dialog) {
            QObject::disconnect(dialog, &ODRBrowserWaitDialog::cancelRequested, nullptr, nullptr);
            dialog->close();
        }
    }
    // Runs even with no flow in progress, so a flow finishing through dismissal still finishes.
    if (completion)
        completion();
}

void ODRExternalUserAgentMac::cleanUp()
{
    m_session.reset();
    m_externalUserAgentFlowInProgress = false;
    m_webAuthenticationSession = nullptr;
    auto &agents = activeAgents();
    // Removes this agent's entry and any dead one in the same pass.
    std::erase_if(agents, [this](const auto &agent) {
        auto locked = agent.lock();
        return !locked || locked.get() == this;
    });
}

// ---- window entry points of the service and the state ------------------------------

std::shared_ptr<ODRExternalUserAgentSession>
ODRAuthorizationService::presentAuthorizationRequest(const ODRAuthorizationRequest &request, QWidget *presentingWindow,
                                                     ODRAuthorizationSession::Callback callback,
                                                     bool prefersEphemeralSession)
{
    // A fresh agent per request, owned by a std::shared_ptr so weak_from_this works.
    return presentAuthorizationRequest(
        request, std::make_shared<ODRExternalUserAgentMac>(presentingWindow, prefersEphemeralSession),
        std::move(callback));
}

std::shared_ptr<ODRExternalUserAgentSession> ODRAuthState::authStateByPresentingAuthorizationRequest(
    const ODRAuthorizationRequest &request, QWidget *presentingWindow, Callback callback, bool prefersEphemeralSession)
{
    return authStateByPresentingAuthorizationRequest(
        request, std::make_shared<ODRExternalUserAgentMac>(presentingWindow, prefersEphemeralSession),
        std::move(callback));
}
