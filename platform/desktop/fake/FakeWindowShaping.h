#pragma once

#include "platform/desktop/WindowShaping.h"

#include <QRegion>
#include <QWindow>

namespace tavi::desktop {

// A display with or without a compositor that keeps the input regions it was given.
class FakeWindowShaping : public WindowShaping {
public:
    explicit FakeWindowShaping(bool compositor = true) : m_compositor(compositor) {}

    void setInputRegion(QWindow &window, const QRegion &region) override
    {
        m_window = &window;
        m_inputRegion = region;
    }
    bool hasCompositor() const override { return m_compositor; }

    // Null until a region was set.
    QWindow *shapedWindow() const { return m_window; }
    QRegion inputRegion() const { return m_inputRegion; }

private:
    bool m_compositor;
    QWindow *m_window = nullptr;
    QRegion m_inputRegion;
};

} // namespace tavi::desktop
