#pragma once
// The Settings rows decisions and owner lookups read (the user's and SYSTEM's), kept while no
// commit changed the Settings table (StoreChangeCache): every start reads three, each with all
// its columns.
// A row that is not there is kept as not there. The rows handed out are shared and read-only.
#include <memory>
#include <string>

#include "VlAgentCommon/Store/StoreReader.h"

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

class SettingsCache {
public:
    // The row whose UserSID or UserUUID equals `uuidOrSid`, as `main` sees it; null when none.
    static std::shared_ptr<const VL::DBAdapter::Entities::SettingsEntity> get(const VL::Store::MainStoreReader& main,
                                                                             const std::wstring& uuidOrSid);

    // A few users' rows and SYSTEM's, at the newest change, each by UUID and by SID (the
    // owner lookup of a start asks by SID).
    static constexpr std::size_t kMaxEntries = 32;
};

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
