/*
 * Looks up a Settings row through one process-wide StoreChangeCache, handing it a loader that
 * reads the row from the given store reader.
 */
#include "Keelhold/PolicyEvaluator/SettingsCache.h"

#include "Keelhold/PolicyEvaluator/StoreChangeCache.h"
#include "VlAgentCommon/Store/StoreTables.h"

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

using VL::DBAdapter::Entities::SettingsEntity;

std::shared_ptr<const SettingsEntity> SettingsCache::get(const VL::Store::MainStoreReader& main,
                                                         const std::wstring& uuidOrSid)
{
    static StoreChangeCache<std::wstring, std::shared_ptr<const SettingsEntity>> cache(
        VL::Store::TableOf<SettingsEntity>::bit, kMaxEntries);
    return cache.get(main, uuidOrSid, [&] {
        // The conversion to a pointer to const keeps callers from altering a row that others hold
        // too.
        return std::shared_ptr<const SettingsEntity>(main.selectSettingsEntityByUUIDOrSID(uuidOrSid));
    });
}

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
