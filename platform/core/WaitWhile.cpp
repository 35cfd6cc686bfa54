#include "platform/core/WaitWhile.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace tavi {

bool waitWhile(WaitDeadline deadline, const std::function<bool()> &busy, std::chrono::milliseconds slice)
{
    const QCoreApplication *app = QCoreApplication::instance();
    const bool onMain = app && QThread::currentThread() == app->thread();
    while (busy()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        const std::chrono::milliseconds nap = std::min(slice, left);
        if (onMain) {
            // Sleeps in the event loop until an event comes or the nap is over, so an
            // idle wait costs no processor time; processEvents() alone returns at once
            // when nothing is pending.
            QTimer wake;
            wake.setSingleShot(true);
            wake.setTimerType(Qt::PreciseTimer);
            wake.start(nap);
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        } else {
            QThread::msleep(static_cast<unsigned long>(nap.count()));
        }
    }
    return true;
}

} // namespace tavi
