#pragma once

#include "Odavu/ODRExternalBrowser.h"

// The desktop's default browser, through the desktop's URL handler.
class ODRSystemBrowser : public ODRExternalBrowser {
public:
    bool openURL(const QUrl &url) override;
};
