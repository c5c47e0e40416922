#pragma once
// The UUID of every list by its row id, kept while no commit changed the Lists table: a
// hash-list match looks up the list of each entry it finds, on every decision that reaches a
// hash rule. An entry serves every reader whose version saw the same last change of the table
// (StoreReader::lastChangeOf); a writer's uncommitted view reads the store. Thread-safe; the
// names handed out are shared and read-only.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "VlAgentCommon/Store/StoreReader.h"

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

class ListNamesCache {
public:
    using Names = std::unordered_map<std::int64_t, std::wstring>;

    static std::shared_ptr<const Names> get(const VL::Store::MainStoreReader& main);

    // The newest change and the ones readers that outlived it may still ask about.
    static constexpr std::size_t kMaxEntries = 4;
};

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
