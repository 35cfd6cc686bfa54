#pragma once

#include "Tavi_Ruved/screens/controls/SurfaceHost.h"

#include <QPainter>
#include <QVBoxLayout>

namespace tavi::screens::testing {

// A white page that stacks the widgets under test 20 in from its edges and paints their
// shadows, so sampled pixels compose over a known colour.
class TestPage : public SurfaceHost {
public:
    explicit TestPage(int spacing = 0)
    {
        layout->setContentsMargins(20, 20, 20, 20);
        layout->setSpacing(spacing);
    }
    QVBoxLayout *layout = new QVBoxLayout(this);

protected:
    void paintSurface(QPainter &p) override { p.fillRect(rect(), Qt::white); }
};

} // namespace tavi::screens::testing
