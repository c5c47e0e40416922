#pragma once
// The Settings rows decisions look up (the user's and SYSTEM's), kept while no commit changed
// the Settings table: every decision reads two, each with all its columns. An entry serves
// every reader whose version saw the same last change of the table (StoreReader::lastChangeOf);
// a row that is not there is kept as not there. A writer's uncommitted view reads the store.
// Thread-safe; the rows handed out are shared and read-only.
#include <cstdint>
#include <memory>
#include <string>

#include "VlAgentCommon/Store/StoreReader.h"

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

class SettingsCache {
public:
    // The row whose UserSID or UserUUID equals `uuidOrSid`, as `main` sees it; null when none.
    static std::shared_ptr<const VL::DBAdapter::Entities::SettingsEntity> get(const VL::Store::MainStoreReader& main,
                                                                             const std::wstring& uuidOrSid);
    static void clear();

    // A few users' rows and SYSTEM's, at the newest change.
    static constexpr std::size_t kMaxEntries = 16;
};

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
