#include "KVSSessionFetcher/NotificationCenter.h"

#include <QCoreApplication>
#include <QThread>

namespace tavi::net {

NotificationCenter &NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

void NotificationCenter::post(const QString &name, const void *object, const QVariantMap &userInfo)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        Q_EMIT posted(name, object, userInfo);
        return;
    }
    QMetaObject::invokeMethod(
        app, [this, name, object, userInfo] { Q_EMIT posted(name, object, userInfo); }, Qt::QueuedConnection);
}

} // namespace tavi::net

#include "moc_NotificationCenter.cpp"
