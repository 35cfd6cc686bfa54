#pragma once

#include "Tavi_Ruved/dictation/OverlayWindow.h"

#include <QPoint>
#include <QPointer>
#include <QRect>

#include <functional>

class QWidget;

namespace tavi {

namespace desktop {
class WindowShaping;
}

// Puts the overlay on screen: a small frameless panel above other windows, near the
// bottom of the screen the user works on, that never takes the keyboard focus from
// the program being dictated into and lets clicks outside its rounded surface through
// to the windows below. Made on the first show() and kept for the life of the process.
class OverlayWindowController : public OverlayWindow {
public:
    static constexpr int kPanelWidth = 152;
    static constexpr int kPanelHeight = 60;
    // From the bottom of the free screen area to the panel's bottom edge.
    static constexpr int kBottomOffset = 58;
    static constexpr QRect kFallbackScreen{0, 0, 1440, 900};

    // Builds the overlay's content, the first time it is shown.
    using ViewFactory = std::function<QWidget *()>;

    // `shaping` cuts the panel to its surface and must outlive this object.
    OverlayWindowController(desktop::WindowShaping &shaping, ViewFactory makeView);
    ~OverlayWindowController() override;

    void show() override;
    void hide() override;

    // Null until the first show().
    QWidget *panel() const { return m_panel; }

    // Top-left corner of the panel in a screen's free area (top-left origin, y down).
    static QPoint panelOrigin(const QRect &availableGeometry, int panelWidth = kPanelWidth,
                              int panelHeight = kPanelHeight);

private:
    desktop::WindowShaping &m_shaping;
    ViewFactory m_makeView;
    QPointer<QWidget> m_panel;
};

} // namespace tavi
