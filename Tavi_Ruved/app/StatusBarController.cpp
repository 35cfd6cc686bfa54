#include "Tavi_Ruved/app/StatusBarController.h"

#include "Tavi_Ruved/dictation/AppController.h"
#include "Tavi_Ruved/dictation/MainWindow.h"
#include "Tavi_Ruved/dictation/permissions/PermissionCoordinator.h"
#include "Tavi_Ruved/updates/UpdateManager.h"
#include "platform/core/EventLog.h"
#include "platform/desktop/AccessibilityTrust.h"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QLoggingCategory>
#include <QMenu>
#include <QSystemTrayIcon>

Q_LOGGING_CATEGORY(lcStatusBar, "tavi.app.statusbar")

using namespace Qt::StringLiterals;

namespace tavi {

const QString StatusBarController::startDictationTitle = u"Start Dictation"_s;
const QString StatusBarController::stopDictationTitle = u"Stop Dictation"_s;

StatusBarController::StatusBarController(Dependencies dependencies, Tray tray, QObject *parent)
    : QObject(parent),
      m_deps(std::move(dependencies)),
      m_menu(new QMenu),
      m_toggleItem(new QAction(m_menu))
{
    m_toggleItem->setText(startDictationTitle);
    connect(m_toggleItem, &QAction::triggered, this, &StatusBarController::toggle);
    m_menu->addAction(m_toggleItem);
    m_menu->addSeparator();
    QAction *settings = m_menu->addAction(u"Settings..."_s, this, &StatusBarController::openSettings);
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    m_menu->addAction(u"Enable Accessibility..."_s, this, &StatusBarController::enableAccessibility);
    m_menu->addAction(u"Enable Microphone..."_s, this, &StatusBarController::enableMicrophone);
    m_menu->addSeparator();
    m_menu->addAction(u"Check for Updates..."_s, this, &StatusBarController::checkForUpdates);
    m_menu->addSeparator();
    m_quitItem = m_menu->addAction(u"Quit Tavi Voviz"_s, this, &StatusBarController::quit);
    m_quitItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

    connect(m_menu, &QMenu::aboutToShow, this, &StatusBarController::menuWillOpen);
    // Some tray hosts never say that the menu is about to open.
    connect(&m_deps.controller, &AppController::phaseChanged, this, &StatusBarController::retitle);

    if (tray == Tray::never)
        return;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        log::event(lcStatusBar(), u"tray_unavailable", {});
        return;
    }
    m_item = new QSystemTrayIcon(QIcon(u":/icons/tray-waveform.svg"_s), this);
    m_item->setToolTip(u"Tavi Voviz"_s);
    m_item->setContextMenu(m_menu);
    // A plain click opens the menu too, as a status item does; some trays only offer
    // the menu on a right click otherwise.
    connect(m_item, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            m_menu->popup(QCursor::pos());
    });
    m_item->show();
}

StatusBarController::~StatusBarController()
{
    delete m_item;
    delete m_menu;
}

void StatusBarController::menuWillOpen()
{
    retitle();
}

void StatusBarController::retitle()
{
    m_toggleItem->setText(m_deps.controller.phase().isRecording() ? stopDictationTitle : startDictationTitle);
}

void StatusBarController::toggle()
{
    m_deps.controller.toggleDictation();
}

void StatusBarController::openSettings()
{
    m_deps.mainWindow.show();
}

void StatusBarController::enableAccessibility()
{
    // Nothing to switch on here: the user learns what pasting needs and whether this
    // session has it.
    m_deps.accessibility.explainTrust();
}

void StatusBarController::enableMicrophone()
{
    // No prompt exists on this desktop; where the microphone is chosen, unmuted and
    // tested is the sound settings, so that is what the user gets.
    m_deps.permissions.refreshPermissions();
    m_deps.permissions.openPrivacySettings(PermissionCoordinator::microphoneAnchor);
}

void StatusBarController::checkForUpdates()
{
    m_deps.updates.checkForUpdates();
}

void StatusBarController::quit()
{
    m_deps.quit();
}

} // namespace tavi

#include "moc_StatusBarController.cpp"
