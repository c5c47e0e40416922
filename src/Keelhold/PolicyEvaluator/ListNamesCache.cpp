#include "Keelhold/PolicyEvaluator/ListNamesCache.h"

#include "VlAgentCommon/Store/StoreTables.h"

#include <list>
#include <mutex>

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

namespace {

using VL::DBAdapter::Entities::ListsEntity;

struct Entry {
    std::uint64_t storeIdentity;
    std::uint32_t lastChange;
    std::shared_ptr<const ListNamesCache::Names> names;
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

std::shared_ptr<const ListNamesCache::Names> read(const VL::Store::MainStoreReader& main)
{
    auto names = std::make_shared<ListNamesCache::Names>();
    for (const auto& row : main.select<ListsEntity>()) {
        if (row) {
            names->emplace(row->ListID, row->ListUUID);
        }
    }
    return names;
}

}  // namespace

std::shared_ptr<const ListNamesCache::Names> ListNamesCache::get(const VL::Store::MainStoreReader& main)
{
    const std::uint32_t lastChange = main.lastChangeOf(VL::Store::TableOf<ListsEntity>::bit);
    if (lastChange == 0) {
        return read(main);
    }
    const std::uint64_t identity = main.storeIdentity();
    Cache& c = cache();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
            if (it->lastChange == lastChange && it->storeIdentity == identity) {
                c.entries.splice(c.entries.begin(), c.entries, it);
                return it->names;
            }
        }
    }
    auto names = read(main);
    std::list<Entry> dropped;  // freed after the lock is given back
    std::lock_guard<std::mutex> lock(c.mutex);
    c.entries.push_front(Entry{identity, lastChange, names});
    if (c.entries.size() > kMaxEntries) {
        dropped.splice(dropped.end(), c.entries, std::prev(c.entries.end()));
    }
    return names;
}

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
