/*
 * Keeps the cache as a mutex-guarded list ordered most recent first: a hit moves its entry to the
 * front, and a set removes any old entry for the key, pushes the new one to the front and trims
 * from the back past the count limit.
 */
#include "VazaraVudorazev/VZVObjectCache.h"

namespace VZV {

VZVObject VZVObjectCache::objectForKey(const QString &key)
{
    std::lock_guard lock(m_mutex);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->first == key) {
            // splice relinks the node without copying the pair, so the returned front is the entry
            // just found.
            m_entries.splice(m_entries.begin(), m_entries, it);
            return m_entries.front().second;
        }
    }
    return nullptr;
}

void VZVObjectCache::setObject(VZVObject object, const QString &key)
{
    std::lock_guard lock(m_mutex);
    m_entries.remove_if([&](const auto &entry) { return entry.first == key; });
    m_entries.emplace_front(key, std::move(object));
    // A limit of zero or below means no trimming; with the default limit 5, a sixth distinct key
    // drops the entry at the back.
    while (m_countLimit > 0 && static_cast<int>(m_entries.size()) > m_countLimit)
        m_entries.pop_back();
}

void VZVObjectCache::removeObjectForKey(const QString &key)
{
    std::lock_guard lock(m_mutex);
    m_entries.remove_if([&](const auto &entry) { return entry.first == key; });
}

void VZVObjectCache::removeAllObjects()
{
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

int VZVObjectCache::count() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_entries.size());
}

} // namespace VZV
