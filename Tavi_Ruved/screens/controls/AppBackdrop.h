#pragma once

#include "Tavi_Ruved/screens/controls/SurfaceHost.h"

#include <QImage>

namespace tavi::screens {

// The window's background: a cool off-white with a faint accent wash from the top-left
// fading to a white sheen at the bottom-right. Cards on it get their shadows from it.
class AppBackdrop : public SurfaceHost {
    Q_OBJECT
public:
    using SurfaceHost::SurfaceHost;

    // The backdrop for a size. The wash spans only a few 8-bit levels across a window, so
    // it is computed per pixel and dithered; plain gradient filling shows diagonal bands.
    static QImage render(QSize size);

protected:
    void paintSurface(QPainter &painter) override;

private:
    QImage m_cache;
};

} // namespace tavi::screens
