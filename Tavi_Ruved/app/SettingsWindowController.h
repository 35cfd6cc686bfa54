#pragma once

#include "Tavi_Ruved/dictation/MainWindow.h"

#include <QList>
#include <QPointer>
#include <QSize>

#include <functional>

class QAction;
class QWidget;

namespace tavi {

// The app's one main window, made the first time it is shown and kept hidden, never
// destroyed, when the user closes it. Its content is the screens' root view.
class SettingsWindowController : public MainWindow {
public:
    static constexpr QSize kContentSize{1060, 720};

    // Builds the root view inside the given window, the first time it is shown.
    using RootViewFactory = std::function<QWidget *(QWidget *window)>;

    explicit SettingsWindowController(RootViewFactory makeRootView);
    ~SettingsWindowController() override;

    void show() override;

    // Where the desktop has no tray, the menu's essential entries (start or stop, quit)
    // appear in the window instead, with their shortcuts. The actions are not owned.
    void setTrayFallback(const QList<QAction *> &actions);

    // Null until the first show().
    QWidget *window() const { return m_window; }

private:
    void addFallbackBar();

    RootViewFactory m_makeRootView;
    QList<QPointer<QAction>> m_fallbackActions;
    QPointer<QWidget> m_window;
};

} // namespace tavi
