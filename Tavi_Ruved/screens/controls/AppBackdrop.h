#pragma once

#include "Tavi_Ruved/screens/controls/SurfaceHost.h"

namespace tavi::screens {

// The window's background: a cool off-white with a faint accent wash from the top-left
// fading to a white sheen at the bottom-right. Cards on it get their shadows from it.
class AppBackdrop : public SurfaceHost {
    Q_OBJECT
public:
    using SurfaceHost::SurfaceHost;

    static void paint(QPainter &painter, const QRectF &rect);

protected:
    void paintSurface(QPainter &painter) override;
};

} // namespace tavi::screens
