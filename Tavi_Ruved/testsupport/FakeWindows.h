#pragma once

// The overlay and the main window as the controller sees them, counting what it asks.

#include "Tavi_Ruved/dictation/MainWindow.h"
#include "Tavi_Ruved/dictation/OverlayWindow.h"

namespace tavi::testing {

class FakeOverlayWindow : public OverlayWindow {
public:
    void show() override
    {
        ++showCount;
        visible = true;
    }
    void hide() override
    {
        ++hideCount;
        visible = false;
    }
    int showCount = 0;
    int hideCount = 0;
    bool visible = false;
};

class FakeMainWindow : public MainWindow {
public:
    void show() override { ++showCount; }
    int showCount = 0;
};

} // namespace tavi::testing
