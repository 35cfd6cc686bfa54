#include "Promises/PMSPromiseAwait.h"

#include <QCoreApplication>
#include <QThread>

namespace PMS {

QueuePtr PMSPromiseAwaitQueue()
{
    static auto *queue = new QueuePtr(DispatchQueue::serial(QStringLiteral("vev.irured.PMSPromises.Await")));
    return *queue;
}

bool PMSPromiseWaitForAllWithTimeout(double seconds)
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + PMSPromiseBase::nanosecondsFromSeconds(seconds);
    DispatchGroup &group = PMSPromiseBase::dispatchGroup();
    if (group.wait(milliseconds(10)))
        return true;
    while (steady_clock::now() < deadline) {
        if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        else
            QThread::msleep(10);
        if (group.isEmpty())
            return true;
    }
    return false;
}

} // namespace PMS
