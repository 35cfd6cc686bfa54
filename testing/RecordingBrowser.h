#pragma once

#include "Odavu/ODRExternalBrowser.h"

#include <QList>

namespace tavi::testing {

// Remembers what it was asked to open and goes nowhere: the test then plays the user's
// browser itself, or leaves the tab unvisited.
class RecordingBrowser : public ODRExternalBrowser {
public:
    QList<QUrl> opened;
    // Answers that no browser could be started (the address is still remembered).
    bool fail = false;

    bool openURL(const QUrl &url) override
    {
        opened.append(url);
        return !fail;
    }
};

} // namespace tavi::testing
