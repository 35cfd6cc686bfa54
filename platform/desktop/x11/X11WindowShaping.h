#pragma once

#include "platform/desktop/WindowShaping.h"

namespace tavi::desktop {

// Window shapes on the X server the application's windows live on. A transparent pixel
// of an X11 window still catches the pointer, so the input shape is set on its own.
// Off X11 the input region is left alone and a compositor is taken to be there.
class X11WindowShaping : public WindowShaping {
public:
    void setInputRegion(QWindow &window, const QRegion &region) override;
    bool hasCompositor() const override;
};

} // namespace tavi::desktop
