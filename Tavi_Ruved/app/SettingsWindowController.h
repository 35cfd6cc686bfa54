#pragma once

#include "Tavi_Ruved/dictation/MainWindow.h"

#include <QPointer>
#include <QSize>

#include <functional>

class QMenu;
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

    // Where the desktop has no tray, the tray's menu is offered at the window's foot,
    // behind one button, and its entries' shortcuts work in the window. The menu is not
    // owned; the first one given stays.
    void setTrayFallback(QMenu *menu);

    // Null until the first show().
    QWidget *window() const { return m_window; }

private:
    void addFallbackBar();

    RootViewFactory m_makeRootView;
    QPointer<QMenu> m_fallbackMenu;
    QPointer<QWidget> m_window;
};

} // namespace tavi
