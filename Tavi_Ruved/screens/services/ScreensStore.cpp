/*
 * Holds the refresh buttons' reload guard and the local-day key used for the figures.
 */
#include "Tavi_Ruved/screens/services/ScreensStore.h"

#include "platform/core/Tasks.h"

using namespace Qt::StringLiterals;

namespace tavi::screens {

bool ScreensStore::requestReload()
{
    if (isLoading())
        return false;
    // Loading turns on at once, so a second call before the reload finishes sees isLoading and
    // returns false.
    beginReload();
    launch(reloadAll(), u"reload the user's data"_s);
    return true;
}

QString dayKey(const QDateTime &moment)
{
    const QDate day = moment.toLocalTime().date();
    return u"%1-%2-%3"_s.arg(day.year(), 4, 10, QChar(u'0'))
        .arg(day.month(), 2, 10, QChar(u'0'))
        .arg(day.day(), 2, 10, QChar(u'0'));
}

} // namespace tavi::screens

#include "moc_ScreensStore.cpp"
