#include "Tavi_Ruved/OverlayView/OverlayWindowController.h"

#include "Tavi_Ruved/OverlayView/OverlayInputShape.h"
#include "platform/desktop/WindowShaping.h"

#include <QCursor>
#include <QRegion>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace tavi {

OverlayWindowController::OverlayWindowController(desktop::WindowShaping &shaping, ViewFactory makeView)
    : m_shaping(shaping),
      m_makeView(std::move(makeView))
{
}

OverlayWindowController::~OverlayWindowController()
{
    delete m_panel;
}

QPoint OverlayWindowController::panelOrigin(const QRect &availableGeometry, int panelWidth, int panelHeight)
{
    const int x = availableGeometry.x() + availableGeometry.width() / 2 - panelWidth / 2;
    const int y = availableGeometry.y() + availableGeometry.height() - kBottomOffset - panelHeight;
    return {x, y};
}

void OverlayWindowController::show()
{
    if (!m_panel) {
        QWidget *panel = m_makeView();
        // Bypassing the window manager keeps it on every workspace, out of window
        // cycling and above other windows, and it never takes the focus.
        panel->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                              Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint);
        panel->setAttribute(Qt::WA_ShowWithoutActivating);
        panel->setAttribute(Qt::WA_TranslucentBackground);
        panel->setFixedSize(kPanelWidth, kPanelHeight);
        // Without a compositor the transparent margin would paint black, so the panel
        // is cut to its surface instead (and loses its soft shadow).
        if (!m_shaping.hasCompositor())
            panel->setMask(OverlayInputShape::surfaceRegion());
        m_panel = panel;
    }
    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : kFallbackScreen;
    m_panel->move(panelOrigin(available));
    m_panel->show();
    m_panel->raise();
    OverlayInputShape::apply(*m_panel, m_shaping);
}

void OverlayWindowController::hide()
{
    if (m_panel)
        m_panel->hide();
}

} // namespace tavi
