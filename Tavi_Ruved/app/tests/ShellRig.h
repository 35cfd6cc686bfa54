#pragma once

// The app's lifecycle over the controller's in-memory rig: a delegate whose status bar,
// updater, main window and alerts are all observable.

#include "Tavi_Ruved/account/SignInCancelled.h"
#include "Tavi_Ruved/app/AppDelegate.h"
#include "Tavi_Ruved/app/StatusBarController.h"
#include "Tavi_Ruved/testsupport/ControllerRig.h"
#include "Tavi_Ruved/updates/FeedUpdater.h"
#include "Tavi_Ruved/updates/UpdateManager.h"
#include "Tavi_Ruved/updates/UpdateUserDriver.h"
#include "Tavi_Ruved/dictation/permissions/PermissionCoordinator.h"
#include "platform/desktop/fake/FakeAccessibilityTrust.h"
#include "platform/desktop/fake/FakeMicrophoneAccess.h"

#include <QNetworkAccessManager>

#include <stdexcept>

namespace tavi::testing {

class RecordingUpdateDriver : public UpdateUserDriver {
public:
    void showUpdateFound(const UpdateItem &update, const QString &) override
    {
        shown.append(u"found "_s + update.displayVersionString);
    }
    void showUpToDate(const QString &) override { shown.append(u"up to date"_s); }
    void showUpdateError(const QString &) override { shown.append(u"error"_s); }
    void showNoUpdateSource() override { shown.append(u"no source"_s); }
    QStringList shown;
};

// Its Apple callback fails with a chosen text, as a sign-in with a stale state does.
class FailingAppleAuth : public FakeAuthManager {
public:
    std::optional<QString> appleFailure;
    // The link answers no sign-in this app started.
    bool unmatched = false;
    QCoro::Task<> handleAppleCallback(QUrl url) override
    {
        co_await FakeAuthManager::handleAppleCallback(url);
        if (unmatched)
            throw UnmatchedCallback(QStringLiteral("Apple sign-in could not be verified. Please try again."));
        if (appleFailure)
            throw std::runtime_error(appleFailure->toStdString());
    }
};

struct Alert {
    QString message;
    QString informativeText;
};

struct ShellRig : ControllerRig {
    desktop::FakeAccessibilityTrust accessibility;
    desktop::FakeMicrophoneAccess microphone;
    PermissionCoordinator permissions{microphone, accessibility};
    QNetworkAccessManager network;
    RecordingUpdateDriver updateDriver;
    // No feed: the updater never goes to the network here.
    FeedUpdater updater{{config::UrlSetting{QUrl(), u"not configured"_s}, u"1.0"_s}, updateDriver, &network};
    UpdateManager updates{updater};
    QList<Alert> alerts;
    int quitCount = 0;
    std::unique_ptr<AppDelegate> delegate;

    // Over the rig's controller unless `over` names another.
    StatusBarController::Dependencies statusBarDependencies(AppController *over = nullptr)
    {
        return {over ? *over : *controller, mainWindow, accessibility, permissions, updates, [this] { ++quitCount; }};
    }

    // Over the rig's controller with hooks, unless `over` names another (the real road).
    AppDelegate &makeDelegate(engine::AuthManagerInterface &authManager, AppController *over = nullptr)
    {
        if (!over && !controller)
            make();
        delegate = std::make_unique<AppDelegate>(AppDelegate::Dependencies{
            over ? *over : *controller, authManager, muter, dictationShortcut, instructionShortcut, mainWindow, updates,
            [this, over] {
                return std::make_unique<StatusBarController>(statusBarDependencies(over),
                                                             StatusBarController::Tray::never);
            },
            [this](const QString &message, const QString &informative) {
                alerts.append({message, informative});
            }});
        return *delegate;
    }
};

} // namespace tavi::testing
