/*
 * Maps list row ids to UUIDs by reading the Lists rows inside a loader passed to a shared cache.
 */
#include "Keelhold/PolicyEvaluator/ListNamesCache.h"

#include "Keelhold/PolicyEvaluator/StoreChangeCache.h"
#include "VlAgentCommon/Store/StoreTables.h"

#include <variant>

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

using VL::DBAdapter::Entities::ListsEntity;

std::shared_ptr<const ListNamesCache::Names> ListNamesCache::get(const VL::Store::MainStoreReader& main)
{
    // The function-level static gives all callers one cache, and the key is std::monostate because
    // the map depends on nothing but the table.
    static StoreChangeCache<std::monostate, std::shared_ptr<const Names>> cache(VL::Store::TableOf<ListsEntity>::bit,
                                                                               kMaxEntries);
    return cache.get(main, std::monostate{}, [&] {
        auto names = std::make_shared<Names>();
        for (const auto& row : main.select<ListsEntity>()) {
            if (row) {
                // emplace keeps the first row if a ListID repeats.
                names->emplace(row->ListID, row->ListUUID);
            }
        }
        return std::shared_ptr<const Names>(std::move(names));
    });
}

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
