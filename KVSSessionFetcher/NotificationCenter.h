#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

namespace tavi::net {

// Process-wide notifications of the fetching library, posted on the main thread.
// `object` identifies the sender (a fetcher or a service); observers compare it.
class NotificationCenter : public QObject {
    Q_OBJECT

public:
    static NotificationCenter &defaultCenter();

    // Synchronous on the main thread; queued to it from any other thread.
    void post(const QString &name, const void *object, const QVariantMap &userInfo = {});

Q_SIGNALS:
    void posted(const QString &name, const void *object, const QVariantMap &userInfo);
};

} // namespace tavi::net
