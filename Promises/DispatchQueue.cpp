#include "Promises/DispatchQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

namespace PMS {

namespace {

int toMilliseconds(std::chrono::nanoseconds delay)
{
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, std::numeric_limits<int>::max()));
}

class MainQueue final : public DispatchQueue {
public:
    void async(std::function<void()> work) override
    {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
    }
    void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) override
    {
        const int ms = toMilliseconds(delay);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [ms, work = std::move(work)]() mutable {
                QTimer::singleShot(ms, Qt::PreciseTimer, QCoreApplication::instance(), std::move(work));
            },
            Qt::QueuedConnection);
    }
    QString label() const override { return QStringLiteral("com.apple.main-thread"); }
};

class SerialQueue final : public DispatchQueue {
public:
    explicit SerialQueue(const QString &label) : m_label(label), m_thread(new QThread), m_context(new QObject)
    {
        m_thread->setObjectName(label);
        m_context->moveToThread(m_thread);
        m_thread->start();
    }
    ~SerialQueue() override
    {
        m_thread->quit();
        if (QThread::currentThread() == m_thread) {
            // The queue's last owner let go in work running on it: the thread cannot
            // wait for itself, so it cleans up once its loop has ended.
            QObject::connect(m_thread, &QThread::finished, m_context, &QObject::deleteLater);
            QObject::connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
            return;
        }
        m_thread->wait();
        delete m_context;
        delete m_thread;
    }
    void async(std::function<void()> work) override
    {
        QMetaObject::invokeMethod(m_context, std::move(work), Qt::QueuedConnection);
    }
    void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) override
    {
        const int ms = toMilliseconds(delay);
        QObject *context = m_context;
        QMetaObject::invokeMethod(
            m_context,
            [ms, context, work = std::move(work)]() mutable {
                QTimer::singleShot(ms, Qt::PreciseTimer, context, std::move(work));
            },
            Qt::QueuedConnection);
    }
    QString label() const override { return m_label; }

private:
    QString m_label;
    QThread *m_thread;
    QObject *m_context;
};

} // namespace

std::shared_ptr<DispatchQueue> DispatchQueue::main()
{
    static const std::shared_ptr<DispatchQueue> queue = std::make_shared<MainQueue>();
    return queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::serial(const QString &label)
{
    return std::make_shared<SerialQueue>(label);
}

std::shared_ptr<DispatchQueue> DispatchQueue::global(QualityOfService qos)
{
    // Never destroyed: work may be queued on them until the process ends.
    static auto *defaultQueue = new std::shared_ptr<DispatchQueue>(serial(QStringLiteral("global.default")));
    static auto *utilityQueue = new std::shared_ptr<DispatchQueue>(serial(QStringLiteral("global.utility")));
    static auto *backgroundQueue = new std::shared_ptr<DispatchQueue>(serial(QStringLiteral("global.background")));
    switch (qos) {
    case QualityOfService::Utility:
        return *utilityQueue;
    case QualityOfService::Background:
        return *backgroundQueue;
    case QualityOfService::Default:
        break;
    }
    return *defaultQueue;
}

} // namespace PMS
