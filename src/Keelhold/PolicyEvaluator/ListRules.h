#pragma once
// Which rules name which lists: the compiled path and certificate rules know, for each list a
// query may match, the rules that could then match.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "VlAgentCommon/DBAdapter/Entities/Entities.h"

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

// For each list id (as `listIds` gives it for a list UUID), the indices into `rules` of the
// rules of `type` that name the list, in rule order. An empty UUID names no list.
std::vector<std::vector<std::size_t>> rulesOfLists(
    const std::vector<std::shared_ptr<VL::DBAdapter::Entities::PolicyRulesEntity>>& rules,
    VL::Enums::PolicyRuleListType type, const std::unordered_map<std::wstring, std::uint32_t>& listIds);

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
