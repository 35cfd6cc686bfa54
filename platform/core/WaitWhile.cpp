#include "platform/core/WaitWhile.h"

#include <QCoreApplication>
#include <QThread>

namespace tavi {

bool waitWhile(WaitDeadline deadline, const std::function<bool()> &busy, std::chrono::milliseconds slice)
{
    const QCoreApplication *app = QCoreApplication::instance();
    const bool onMain = app && QThread::currentThread() == app->thread();
    while (busy()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (onMain)
            QCoreApplication::processEvents(QEventLoop::AllEvents, int(slice.count()));
        else
            QThread::msleep(static_cast<unsigned long>(slice.count()));
    }
    return true;
}

} // namespace tavi
