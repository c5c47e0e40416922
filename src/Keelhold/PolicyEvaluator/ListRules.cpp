/*
 * Turns the rules' list names around into rule indices per list id, in one pass over the rules.
 */
#include "Keelhold/PolicyEvaluator/ListRules.h"

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

std::vector<std::vector<std::size_t>> rulesOfLists(
    const std::vector<std::shared_ptr<VL::DBAdapter::Entities::PolicyRulesEntity>>& rules,
    VL::Enums::PolicyRuleListType type, const std::unordered_map<std::wstring, std::uint32_t>& listIds)
{
    // Ids index this vector directly, so they must run from 0 to listIds.size() - 1.
    std::vector<std::vector<std::size_t>> out(listIds.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (rules[i]->PolicyRuleListType != type) {
            continue;
        }
        for (const auto& list : rules[i]->PolicyRuleAppliesTo) {
            const auto it = list.empty() ? listIds.end() : listIds.find(list);
            // Rules come in ascending order, so a repeat can only be at the back: rule 3 naming a
            // list twice adds 3 once.
            if (it != listIds.end() && (out[it->second].empty() || out[it->second].back() != i)) {
                out[it->second].push_back(i);
            }
        }
    }
    return out;
}

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
