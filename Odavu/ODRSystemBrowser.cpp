/*
 * Hands a URL to QDesktopServices and returns whether it opened.
 */
#include "Odavu/ODRSystemBrowser.h"

#include <QDesktopServices>

bool ODRSystemBrowser::openURL(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}
