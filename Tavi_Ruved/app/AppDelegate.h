#pragma once

#include "Tavi_Ruved/app/InstanceMessage.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <memory>

namespace tavi {

class AppController;
class MainWindow;
class StatusBarController;
class UpdateManager;

namespace engine {
class AuthManagerInterface;
}

namespace desktop {
class GlobalHotKey;
class SystemAudioMuter;
} // namespace desktop

// The app's lifecycle: the launch sequence, a reopen, the browser's sign-in callback
// and the teardown at quit. Main thread only.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    static const QString appleSignInFailedMessage;

    // Shows a warning with a message and the error's text; returns at once.
    using AlertPresenter = std::function<void(const QString &message, const QString &informativeText)>;

    struct Dependencies {
        AppController &controller;
        engine::AuthManagerInterface &auth;
        desktop::SystemAudioMuter &muter;
        desktop::GlobalHotKey &dictationShortcut;
        desktop::GlobalHotKey &instructionShortcut;
        MainWindow &mainWindow;
        UpdateManager &updates;
        std::function<std::unique_ptr<StatusBarController>()> makeStatusBar;
        AlertPresenter alert;
        // Lets the user's note and library writes still on their way finish, or keeps
        // them for the next launch; runs the event loop for a bounded time.
        std::function<void()> finishPendingWrites = {};
    };

    explicit AppDelegate(Dependencies dependencies, QObject *parent = nullptr);
    ~AppDelegate() override;

    // A warning box shown without a nested event loop, its texts taken as plain text.
    static AlertPresenter messageBoxAlert();

    void applicationDidFinishLaunching();
    void applicationShouldHandleReopen();
    // URLs that arrive before the launch has finished wait for it.
    void openURLs(const QList<QUrl> &urls);
    void applicationWillTerminate();

    // A message from a second start of the app; quitting goes through `quit`.
    void handleInstanceMessage(const InstanceMessage &message, const std::function<void()> &quit);

    // The browser sign-in callback: scheme "rurarivir", host "apple-auth".
    static bool isAppleSignInCallback(const QUrl &url);
    // The reversed-client-id scheme of the Google sign-in, in any letter case.
    static bool isGoogleSignInCallback(const QUrl &url);

    bool hasLaunched() const { return m_launched; }
    StatusBarController *statusBar() const { return m_statusBar.get(); }

private:
    QCoro::Task<> completeAppleSignIn(QUrl url);

    Dependencies m_deps;
    std::unique_ptr<StatusBarController> m_statusBar;
    QList<QUrl> m_pendingURLs;
    bool m_launched = false;
    bool m_terminated = false;
};

} // namespace tavi
