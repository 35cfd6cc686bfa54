#include "Tavi_Ruved/app/AppDelegate.h"

#include "Odavu/ODRExternalUserAgentMac.h"
#include "RiziriRuriDe/RRDBundleInfo.h"
#include "RiziriRuriDe/RRDSignIn.h"
#include "RiziriRuriDe/RRDSignInCallbackSchemes.h"

#include "Tavi_Ruved/account/SignInCancelled.h"
#include "Tavi_Ruved/app/StatusBarController.h"
#include "Tavi_Ruved/dictation/AppController.h"
#include "Tavi_Ruved/dictation/MainWindow.h"
#include "Tavi_Ruved/services/AuthManagerInterface.h"
#include "Tavi_Ruved/updates/UpdateManager.h"
#include "platform/core/EventLog.h"
#include "platform/core/Tasks.h"
#include "platform/desktop/GlobalHotKey.h"
#include "platform/desktop/SystemAudioMuter.h"

#include <QLabel>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPointer>

Q_LOGGING_CATEGORY(lcApp, "tavi.app.lifecycle")

using namespace Qt::StringLiterals;

namespace tavi {

const QString AppDelegate::appleSignInFailedMessage = u"Apple sign-in failed"_s;

AppDelegate::AppDelegate(Dependencies dependencies, QObject *parent) : QObject(parent), m_deps(std::move(dependencies))
{
}

AppDelegate::~AppDelegate() = default;

AppDelegate::AlertPresenter AppDelegate::messageBoxAlert()
{
    return [](const QString &message, const QString &informativeText) {
        auto *box = new QMessageBox(QMessageBox::Warning, u"Tavi Voviz"_s, message, QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setTextFormat(Qt::PlainText);
        box->setInformativeText(informativeText);
        // The error's text comes from a server: never rendered as markup.
        if (auto *label = box->findChild<QLabel *>(u"qt_msgbox_informativelabel"_s))
            label->setTextFormat(Qt::PlainText);
        // open(), not exec(): no nested event loop inside the coroutine that failed.
        box->open();
    };
}

void AppDelegate::applicationDidFinishLaunching()
{
    if (m_launched)
        return;
    // Sound a crashed run left muted comes back before anything else happens.
    m_deps.muter.repairLeftoverMute();
    m_statusBar = m_deps.makeStatusBar();
    m_deps.controller.start();
    m_deps.updates.start();
    if (!m_deps.auth.isSignedIn())
        m_deps.mainWindow.show();
    m_launched = true;
    log::event(lcApp(), u"app_ready", {{u"tray"_s, m_statusBar && m_statusBar->trayIcon() != nullptr}});
    openURLs(std::exchange(m_pendingURLs, {}));
}

void AppDelegate::applicationShouldHandleReopen()
{
    m_deps.mainWindow.show();
}

bool AppDelegate::isAppleSignInCallback(const QUrl &url)
{
    // QUrl keeps scheme and host in lower case, so "RURARIVIR://Apple-Auth" matches
    // too; both are case-insensitive by the URL standard.
    return url.scheme() == u"rurarivir"_s && url.host() == u"apple-auth"_s;
}

bool AppDelegate::isGoogleSignInCallback(const QUrl &url)
{
    const auto clientID = RRDBundleInfo::stringValue(RRDBundleInfo::clientIDKey);
    return clientID && RRDSignInCallbackSchemes(*clientID).URLSchemeIsCallbackScheme(url);
}

void AppDelegate::openURLs(const QList<QUrl> &urls)
{
    if (!m_launched) {
        m_pendingURLs += urls;
        return;
    }
    for (const QUrl &url : urls) {
        if (isGoogleSignInCallback(url)) {
            // The browser came back from a Google sign-in: the waiting flow takes it.
            const bool taken =
                RRDSignIn::sharedInstance().handleURL(url) || ODRExternalUserAgentMac::resumeActiveFlowWithURL(url);
            log::event(lcApp(), u"google_sign_in_callback"_s, {{u"taken"_s, taken}});
            if (taken)
                m_deps.mainWindow.show();
            continue;
        }
        if (!isAppleSignInCallback(url))
            continue;
        // The window comes up once the link proved to answer this app's sign-in.
        launch(completeAppleSignIn(url), u"apple sign-in callback"_s);
        return;
    }
}

QCoro::Task<> AppDelegate::completeAppleSignIn(QUrl url)
{
    QPointer<AppDelegate> self(this);
    QString error;
    bool failed = false;
    try {
        co_await m_deps.auth.handleAppleCallback(url);
    } catch (const UnmatchedCallback &) {
        // Any page can open such a link: it raises nothing and says nothing.
        co_return;
    } catch (const SignInCancelled &) {
        co_return;
    } catch (const std::exception &exception) {
        failed = true;
        error = QString::fromUtf8(exception.what());
    }
    if (!self)
        co_return;
    m_deps.mainWindow.show();
    if (!failed)
        co_return;
    log::event(lcApp(), u"apple_sign_in_failed", {{u"error"_s, error}});
    m_deps.alert(appleSignInFailedMessage, error);
}

void AppDelegate::handleInstanceMessage(const InstanceMessage &message, const std::function<void()> &quit)
{
    // The kind only: a callback URL carries a one-time code.
    static const QString kinds[] = {u"reopen"_s, u"quit"_s, u"open"_s};
    log::event(lcApp(), u"instance_message", {{u"kind"_s, kinds[static_cast<int>(message.kind)]}});
    switch (message.kind) {
    case InstanceMessage::Kind::reopen: applicationShouldHandleReopen(); break;
    case InstanceMessage::Kind::openURLs: openURLs(message.urls); break;
    case InstanceMessage::Kind::quit: quit(); break;
    }
}

void AppDelegate::applicationWillTerminate()
{
    if (m_terminated)
        return;
    m_terminated = true;
    // What was said so far, and a recording still being finished, are kept on disk
    // first: the finish will not live to deliver the text.
    m_deps.controller.keepUnfinishedRecording();
    // Then a recording cut short by quitting ends as a cancel does, so the other
    // programs' sound is not left muted and the connection is closed properly. A start
    // still on its way is called off too, or it could begin recording during the wait below.
    if (m_deps.controller.phase().isRecording() || m_deps.controller.isStartPending())
        m_deps.controller.cancelDictation();
    m_deps.muter.restore();
    m_deps.dictationShortcut.unregister();
    m_deps.instructionShortcut.unregister();
    // Last: the wait must not hold the other programs' sound muted or the shortcuts taken.
    if (m_deps.finishPendingWrites)
        m_deps.finishPendingWrites();
}

} // namespace tavi

#include "moc_AppDelegate.cpp"
