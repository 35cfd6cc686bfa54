#include "Tavi_Ruved/app/SettingsWindowController.h"

#include "Tavi_Ruved/app/TrayFallbackBar.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

using namespace Qt::StringLiterals;

namespace tavi {

SettingsWindowController::SettingsWindowController(RootViewFactory makeRootView)
    : m_makeRootView(std::move(makeRootView))
{
}

SettingsWindowController::~SettingsWindowController()
{
    delete m_window;
}

void SettingsWindowController::show()
{
    if (!m_window) {
        auto *window = new QWidget(nullptr, Qt::Window);
        window->setWindowTitle(u"Tavi Voviz"_s);
        // Closing only hides it: the tray app keeps running, and the next show brings
        // back the same window with its state.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        auto *layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        if (QWidget *root = m_makeRootView(window))
            layout->addWidget(root);
        window->resize(kContentSize);
        m_window = window;
        addFallbackBar();
    }
    // The screen the user is working on, as the pointer tells it.
    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        QRect frame = m_window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        m_window->move(frame.topLeft());
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void SettingsWindowController::setTrayFallback(QMenu *menu)
{
    if (!m_fallbackMenu)
        m_fallbackMenu = menu;
    if (m_window)
        addFallbackBar();
}

void SettingsWindowController::addFallbackBar()
{
    if (!m_fallbackMenu || m_window->findChild<TrayFallbackBar *>())
        return;
    auto *bar = new TrayFallbackBar(m_fallbackMenu, m_window);
    bar->setObjectName(u"trayFallback"_s);
    // Ctrl+, and Ctrl+Q as the tray's menu offers them.
    for (QAction *action : m_fallbackMenu->actions()) {
        if (!action->isSeparator())
            m_window->addAction(action);
    }
    static_cast<QVBoxLayout *>(m_window->layout())->addWidget(bar);
    // A child added to a window already on screen stays hidden until told.
    bar->show();
}

} // namespace tavi
