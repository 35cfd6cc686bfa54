#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tavi {

class AppController;
class MainWindow;
class PermissionCoordinator;
class UpdateManager;

namespace desktop {
class AccessibilityTrust;
}

// The app's entry in the desktop's tray: the waveform icon and its menu. Where the
// desktop has no tray, the menu still exists (the main window offers it) and the fact
// is logged once. Main thread only.
class StatusBarController : public QObject {
    Q_OBJECT
public:
    static const QString startDictationTitle;
    static const QString stopDictationTitle;

    struct Dependencies {
        AppController &controller;
        MainWindow &mainWindow;
        desktop::AccessibilityTrust &accessibility;
        PermissionCoordinator &permissions;
        UpdateManager &updates;
        // Ends the app through its normal quit.
        std::function<void()> quit;
    };

    enum class Tray { whenAvailable, never };

    explicit StatusBarController(Dependencies dependencies, Tray tray = Tray::whenAvailable, QObject *parent = nullptr);
    ~StatusBarController() override;

    QMenu *menu() const { return m_menu; }
    QAction *toggleItem() const { return m_toggleItem; }
    // Null where the desktop has no tray.
    QSystemTrayIcon *trayIcon() const { return m_item; }

    // Before the menu opens: the first entry follows the phase.
    void menuWillOpen();

    void toggle();
    void openSettings();
    void enableAccessibility();
    void enableMicrophone();
    void checkForUpdates();
    void quit();

private:
    void retitle();

    Dependencies m_deps;
    QMenu *m_menu;
    QAction *m_toggleItem;
    QAction *m_quitItem = nullptr;
    QSystemTrayIcon *m_item = nullptr;
};

} // namespace tavi
