#pragma once

#include "KVSOdavu/KVSKeychainBackend.h"

#include <QList>
#include <QStringList>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace tavi::testing {

// A secure item store in memory that records what was written and can be told to
// answer a status instead of doing the work. Its operations lock; a test reading
// while another thread may write uses snapshot().
class InMemoryKeychainBackend : public KVSKeychainBackend {
public:
    struct Item {
        KVSKeychainQuery query;
        QByteArray data;
        std::optional<QString> accessible;
    };

    QList<Item> items;
    std::atomic<int> calls = 0;
    // Calls made on the application's main thread, where a slow keyring would freeze
    // the window.
    std::atomic<int> callsOnMainThread = 0;
    std::optional<qint32> copyStatus;
    std::optional<qint32> replaceStatus;
    std::optional<qint32> removeStatus;

    qint32 copyMatching(const KVSKeychainQuery &query, QByteArray *data) override
    {
        std::lock_guard lock(mutex);
        count();
        if (copyStatus)
            return *copyStatus;
        for (const Item &item : items) {
            if (item.query == query) {
                if (data)
                    *data = item.data;
                return kSuccess;
            }
        }
        return kItemNotFound;
    }

    qint32 replace(const KVSKeychainQuery &query, const QByteArray &data,
                   const std::optional<QString> &accessible) override
    {
        {
            std::unique_lock gate(m_gateMutex);
            m_replaceWaiting = m_holdingReplaces;
            m_gateOpened.wait(gate, [this] { return !m_holdingReplaces; });
            m_replaceWaiting = false;
        }
        std::lock_guard lock(mutex);
        count();
        m_operations.append(QStringLiteral("replace"));
        if (replaceStatus)
            return *replaceStatus;
        for (Item &item : items) {
            if (item.query == query) {
                item.data = data;
                item.accessible = accessible;
                return kSuccess;
            }
        }
        items.append({query, data, accessible});
        return kSuccess;
    }

    qint32 remove(const KVSKeychainQuery &query) override
    {
        std::lock_guard lock(mutex);
        count();
        m_operations.append(QStringLiteral("remove"));
        if (removeStatus)
            return *removeStatus;
        const auto removed = items.removeIf([&](const Item &item) { return item.query == query; });
        return removed ? kSuccess : kItemNotFound;
    }

    void count()
    {
        ++calls;
        if (QCoreApplication *app = QCoreApplication::instance(); app && QThread::currentThread() == app->thread())
            ++callsOnMainThread;
    }

    QList<Item> snapshot() const
    {
        std::lock_guard lock(mutex);
        return items;
    }

    // Every write asked for, in order: "replace" or "remove".
    QStringList operations() const
    {
        std::lock_guard lock(mutex);
        return m_operations;
    }

    // Saves wait before doing anything until releaseReplaces(), as a slow keyring would.
    void holdReplaces()
    {
        std::lock_guard gate(m_gateMutex);
        m_holdingReplaces = true;
    }
    void releaseReplaces()
    {
        {
            std::lock_guard gate(m_gateMutex);
            m_holdingReplaces = false;
        }
        m_gateOpened.notify_all();
    }
    // Whether a save is waiting to be let through.
    bool replaceWaiting() const
    {
        std::lock_guard gate(m_gateMutex);
        return m_replaceWaiting;
    }

    mutable std::mutex mutex;

    const Item *find(const KVSKeychainQuery &query) const
    {
        for (const Item &item : items) {
            if (item.query == query)
                return &item;
        }
        return nullptr;
    }

private:
    QStringList m_operations;
    mutable std::mutex m_gateMutex;
    std::condition_variable m_gateOpened;
    bool m_holdingReplaces = false;
    bool m_replaceWaiting = false;
};

} // namespace tavi::testing
