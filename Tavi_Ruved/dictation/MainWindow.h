#pragma once

#include <QtGlobal>

namespace tavi {

// The app's one main window (sign-in, permissions, dashboard, settings). Main thread only.
class MainWindow {
public:
    MainWindow() = default;
    Q_DISABLE_COPY_MOVE(MainWindow)
    virtual ~MainWindow() = default;

    // Creates the window on first use; activates the app, centres the window and raises it.
    virtual void show() = 0;
};

} // namespace tavi
