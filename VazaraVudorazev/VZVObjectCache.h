#pragma once

#include "VazaraVudorazev/VZVSecureCoding.h"

#include <QString>

#include <list>
#include <mutex>
#include <utility>

namespace VZV {

// A small count-limited cache that forgets the least recently used entry first.
// Safe from any thread: the store empties it without going through its queue.
class VZVObjectCache {
public:
    explicit VZVObjectCache(int countLimit = 5) : m_countLimit(countLimit) {}

    VZVObject objectForKey(const QString &key);
    void setObject(VZVObject object, const QString &key);
    void removeObjectForKey(const QString &key);
    void removeAllObjects();
    int count() const;

private:
    mutable std::mutex m_mutex;
    int m_countLimit;
    std::list<std::pair<QString, VZVObject>> m_entries; // most recent first
};

} // namespace VZV
