#include "Keelhold/PolicyEvaluator/SettingsCache.h"

#include "VlAgentCommon/Store/StoreTables.h"

#include <list>
#include <mutex>

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

namespace {

using VL::DBAdapter::Entities::SettingsEntity;

constexpr std::uint32_t kTable = VL::Store::TableOf<SettingsEntity>::bit;

struct Entry {
    std::uint64_t storeIdentity;
    std::uint32_t lastChange;
    std::wstring key;
    std::shared_ptr<const SettingsEntity> row;
};

// Most recently used first.
struct Cache {
    std::mutex mutex;
    std::list<Entry> entries;
};

Cache& cache()
{
    static Cache c;
    return c;
}

}  // namespace

std::shared_ptr<const SettingsEntity> SettingsCache::get(const VL::Store::MainStoreReader& main,
                                                         const std::wstring& uuidOrSid)
{
    const std::uint32_t lastChange = main.lastChangeOf(kTable);
    if (lastChange == 0) {
        return main.selectSettingsEntityByUUIDOrSID(uuidOrSid);
    }
    const std::uint64_t identity = main.storeIdentity();
    Cache& c = cache();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
            if (it->lastChange == lastChange && it->storeIdentity == identity && it->key == uuidOrSid) {
                c.entries.splice(c.entries.begin(), c.entries, it);
                return it->row;
            }
        }
    }
    std::shared_ptr<const SettingsEntity> row = main.selectSettingsEntityByUUIDOrSID(uuidOrSid);
    std::list<Entry> dropped;  // freed after the lock is given back
    std::lock_guard<std::mutex> lock(c.mutex);
    // Rows of older changes are asked for again only by readers that outlived them.
    for (auto it = c.entries.begin(); it != c.entries.end();) {
        const auto next = std::next(it);
        if (it->storeIdentity == identity && it->lastChange < lastChange) {
            dropped.splice(dropped.end(), c.entries, it);
        }
        it = next;
    }
    c.entries.push_front(Entry{identity, lastChange, uuidOrSid, row});
    if (c.entries.size() > kMaxEntries) {
        dropped.splice(dropped.end(), c.entries, std::prev(c.entries.end()));
    }
    return row;
}

void SettingsCache::clear()
{
    std::list<Entry> dropped;
    std::lock_guard<std::mutex> lock(cache().mutex);
    dropped.swap(cache().entries);
}

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
