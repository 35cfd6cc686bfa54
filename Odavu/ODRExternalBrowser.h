#pragma once

#include <QUrl>

// Opens a URL in the user's browser; tests put a fake in its place.
class ODRExternalBrowser {
public:
    virtual ~ODRExternalBrowser() = default;
    virtual bool openURL(const QUrl &url) = 0;
};
