// The browser user agent: opening the browser, the waiting dialog and its Cancel,
// and the redirect handed over by the application.
#include "Odavu/ODRAuthorizationService.h"
#include "Odavu/ODRBrowserWaitDialog.h"
#include "Odavu/ODRErrorUtilities.h"
#include "Odavu/ODRExternalUserAgentMac.h"
#include "testing/RecordingBrowser.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QWidget>

using tavi::Error;
using tavi::testing::RecordingBrowser;

namespace {
// Every request uses this redirect, and redirectFor builds replies on it.
const QUrl kRedirect(QStringLiteral("ghi.def.abc:/oauth2callback"));

// Records what the flow's callback received; calls shows whether it ran and whether it ran more
// than once.
struct Outcome {
    int calls = 0;
    std::optional<ODRAuthorizationResponse> response;
    std::optional<Error> error;
    // The callback captures this, so each test keeps its Outcome alive as a local for as long as
    // the flow can call back.
    ODRAuthorizationSession::Callback callback()
    {
        return [this](std::optional<ODRAuthorizationResponse> r, std::optional<Error> e) {
            ++calls;
            response = std::move(r);
            error = std::move(e);
        };
    }
};

// Authorization request for "openid" with response type "code"; redirectFor reads its state, so
// the request must carry one.
ODRAuthorizationRequest request(const QUrl &authorizationEndpoint = QUrl(QStringLiteral("https://op.example/auth")))
{
    const ODRServiceConfiguration configuration(authorizationEndpoint,
                                                QUrl(QStringLiteral("https://op.example/token")));
    return ODRAuthorizationRequest::withScopes(configuration, QStringLiteral("abc.def.ghi"), {QStringLiteral("openid")},
                                               kRedirect, QStringLiteral("code"));
}

// The reply the browser would hand back: kRedirect with the query code=c1&state=<the request's
// state>.
QUrl redirectFor(const ODRAuthorizationRequest &r)
{
    QUrl url = kRedirect;
    url.setQuery(QStringLiteral("code=c1&state=") + *r.state());
    return url;
}
} // namespace

class TestOdavuUserAgent : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QWidget> m_window;
    std::shared_ptr<RecordingBrowser> m_browser;

private Q_SLOTS:
    // Runs before each test: a fresh shown window and a fresh RecordingBrowser, so opened starts
    // empty each time.
    void init()
    {
        m_window = std::make_unique<QWidget>();
        m_window->show();
        m_browser = std::make_shared<RecordingBrowser>();
    }

    void cleanup() { m_window.reset(); }

    // With a parent window the agent opens the browser once with the request's URL and shows a
    // window-modal waiting dialog parented to that window.
    void withAWindowTheDialogWaitsForTheRedirect()
    {
        auto agent = std::make_shared<ODRExternalUserAgentMac>(m_window.get(), false, m_browser);
        const ODRAuthorizationRequest r = request();
        Outcome outcome;
        auto session = ODRAuthorizationService::presentAuthorizationRequest(r, agent, outcome.callback());
        QCOMPARE(m_browser->opened, QList<QUrl>{r.authorizationRequestURL()});
        QPointer<ODRBrowserWaitDialog> dialog = agent->webAuthenticationSession();
        QVERIFY(dialog);
        QCOMPARE(dialog->parentWidget(), m_window.get());
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        // The dialog may only appear after the event loop runs, so QTRY_VERIFY polls.
        QTRY_VERIFY(dialog->isVisible());

        // A URL of another scheme is not this flow's.
        QVERIFY(!ODRExternalUserAgentMac::resumeActiveFlowWithURL(QUrl(QStringLiteral("rurarivir://reopen"))));
        QCOMPARE(outcome.calls, 0);

        // The static resume reaches whatever flow is active without a pointer to the agent; true
        // means it took the URL, and the callback has run by the time it returns.
        QVERIFY(ODRExternalUserAgentMac::resumeActiveFlowWithURL(redirectFor(r)));
        QCOMPARE(outcome.calls, 1);
        QCOMPARE(outcome.response->authorizationCode(), QStringLiteral("c1"));
        QVERIFY(!agent->externalUserAgentFlowInProgress());
        // QPointer turns null once the dialog is deleted; the same redirect afterwards finds no
        // flow.
        QTRY_VERIFY(!dialog);
        QVERIFY(!ODRExternalUserAgentMac::resumeActiveFlowWithURL(redirectFor(r)));
    }

    // Clicking Cancel ends the flow with a user-canceled error that has no description of its own
    // but wraps one from the web-authentication domain.
    void cancelInTheDialogCancelsTheFlow()
    {
        auto agent = std::make_shared<ODRExternalUserAgentMac>(m_window.get(), false, m_browser);
        Outcome outcome;
        auto session = ODRAuthorizationService::presentAuthorizationRequest(request(), agent, outcome.callback());
        QPointer<ODRBrowserWaitDialog> dialog = agent->webAuthenticationSession();
        QTRY_VERIFY(dialog->isVisible());
        QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        QCOMPARE(outcome.calls, 1);
        QCOMPARE(outcome.error->domain, ODRErrorDomainGeneral);
        QCOMPARE(outcome.error->code, ODRGeneralErrorUserCanceledFlow);
        QVERIFY(!outcome.error->userInfo.contains(Error::localizedDescriptionKey));
        QCOMPARE(ODRErrorUtilities::underlyingError(*outcome.error)->domain,
                 ODRExternalUserAgentMac::webAuthenticationErrorDomain);
        QTRY_VERIFY(!dialog);
        QVERIFY(!agent->externalUserAgentFlowInProgress());
    }

    // With a failing browser and no window, presentAuthorizationRequest calls back before it
    // returns, so the checks can follow at once even though its result is not kept.
    void withoutAWindowABrowserThatFailsEndsTheFlow()
    {
        m_browser->fail = true;
        auto agent = std::make_shared<ODRExternalUserAgentMac>(nullptr, false, m_browser);
        Outcome outcome;
        ODRAuthorizationService::presentAuthorizationRequest(request(), agent, outcome.callback());
        QCOMPARE(m_browser->opened.size(), 1);
        QCOMPARE(outcome.calls, 1);
        QCOMPARE(outcome.error->code, ODRGeneralErrorBrowserOpen);
        QCOMPARE(outcome.error->localizedDescription(), QStringLiteral("Unable to open the browser."));
        QVERIFY(!agent->externalUserAgentFlowInProgress());
        QVERIFY(!agent->webAuthenticationSession());
    }

    // Without a window no dialog is made; the redirect is handed to the agent directly, as the
    // application would.
    void withoutAWindowTheRedirectComesThroughTheApplication()
    {
        auto agent = std::make_shared<ODRExternalUserAgentMac>(nullptr, false, m_browser);
        const ODRAuthorizationRequest r = request();
        Outcome outcome;
        auto session = ODRAuthorizationService::presentAuthorizationRequest(r, agent, outcome.callback());
        QVERIFY(!agent->webAuthenticationSession());
        QVERIFY(agent->resumeExternalUserAgentFlowWithURL(redirectFor(r)));
        QCOMPARE(outcome.response->authorizationCode(), QStringLiteral("c1"));
    }

    void onlyAWebPageIsOpened_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<bool>("window");
        QTest::addColumn<bool>("opens");
        QTest::newRow("https opens") << "https://op.example/auth" << true << true;
        QTest::newRow("http to this machine opens") << "http://127.0.0.1:8080/auth" << false << true;
        QTest::newRow("http across the network does not open") << "http://op.example/auth" << true << false;
        QTest::newRow("a file does not open") << "file:///home/user/run.desktop" << false << false;
        QTest::newRow("a share does not open") << "smb://server/share" << true << false;
    }

    void onlyAWebPageIsOpened()
    {
        QFETCH(QString, endpoint);
        QFETCH(bool, window);
        QFETCH(bool, opens);
        auto agent = std::make_shared<ODRExternalUserAgentMac>(window ? m_window.get() : nullptr, false, m_browser);
        Outcome outcome;
        auto session =
            ODRAuthorizationService::presentAuthorizationRequest(request(QUrl(endpoint)), agent, outcome.callback());
        QCOMPARE(m_browser->opened.size(), opens ? 1 : 0);
        QCOMPARE(agent->externalUserAgentFlowInProgress(), opens);
        // A refused endpoint ends the flow inside the present call with one callback and an error;
        // an opened one stays in progress with no callback yet.
        QCOMPARE(outcome.calls, opens ? 0 : 1);
        if (!opens)
            QVERIFY(outcome.error);
    }

    // The static resume checks the state: a redirect with a foreign state is refused and leaves
    // the flow running, while the genuine one still completes it.
    void aRedirectWithAnotherStateIsNotHandedToTheFlow()
    {
        auto agent = std::make_shared<ODRExternalUserAgentMac>(nullptr, false, m_browser);
        const ODRAuthorizationRequest r = request();
        Outcome outcome;
        auto session = ODRAuthorizationService::presentAuthorizationRequest(r, agent, outcome.callback());
        QUrl forged = kRedirect;
        forged.setQuery(QStringLiteral("error=access_denied&state=forged"));
        QVERIFY(!ODRExternalUserAgentMac::resumeActiveFlowWithURL(forged));
        QCOMPARE(outcome.calls, 0);
        QVERIFY(agent->externalUserAgentFlowInProgress());
        // The session's own resume keeps answering every redirect of its address.
        QVERIFY(!session->redirectMatchesPendingRequest(forged));
        QVERIFY(session->redirectMatchesPendingRequest(redirectFor(r)));
        QVERIFY(ODRExternalUserAgentMac::resumeActiveFlowWithURL(redirectFor(r)));
        QCOMPARE(outcome.calls, 1);
    }

    // While a flow runs the agent refuses another session: the browser is opened only once and the
    // first flow still completes.
    void aSecondPresentDuringAFlowIsRefused()
    {
        auto agent = std::make_shared<ODRExternalUserAgentMac>(m_window.get(), false, m_browser);
        const ODRAuthorizationRequest first = request();
        Outcome outcome;
        auto session = ODRAuthorizationService::presentAuthorizationRequest(first, agent, outcome.callback());
        auto other = std::make_shared<ODRAuthorizationSession>(request());
        QVERIFY(!agent->presentExternalUserAgentRequest(request(), other));
        QCOMPARE(m_browser->opened.size(), 1);
        QVERIFY(agent->resumeExternalUserAgentFlowWithURL(redirectFor(first)));
        QVERIFY(outcome.response);
    }

    // With no flow to dismiss, the completion is still called before dismiss returns.
    void dismissWithoutAFlowStillCompletes()
    {
        ODRExternalUserAgentMac agent(nullptr, false, m_browser);
        bool completed = false;
        agent.dismissExternalUserAgentAnimated(true, [&] { completed = true; });
        QVERIFY(completed);
    }

    // Cancelling the session ends the flow with one callback; once the test's last reference to
    // the agent is gone the static resume finds nothing, and no second callback follows.
    void aReleasedUserAgentTakesNothing()
    {
        auto agent = std::make_shared<ODRExternalUserAgentMac>(m_window.get(), false, m_browser);
        const ODRAuthorizationRequest r = request();
        Outcome outcome;
        auto session = ODRAuthorizationService::presentAuthorizationRequest(r, agent, outcome.callback());
        session->cancel(); // the session lets go of the agent
        QCOMPARE(outcome.error->code, ODRGeneralErrorUserCanceledFlow);
        agent.reset();
        QVERIFY(!ODRExternalUserAgentMac::resumeActiveFlowWithURL(redirectFor(r)));
        QCOMPARE(outcome.calls, 1);
    }
};

QTEST_MAIN(TestOdavuUserAgent)
#include "tst_odavu_useragent.moc"
