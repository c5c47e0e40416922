/*
 * Decides whether one image may run by trying sources in a fixed order: a hash-list rule of the
 * user, a trusted hash, the system account's lockdown, then the user's default. The first source
 * that applies sets the outputs and returns the rule type, while decisionType records which one it
 * was (0, 5, 1 or 3). The stores are only read; the query itself receives the settings id, which
 * the list lookup then needs.
 */
#include "Keelhold/PolicyEvaluator/PolicyEvaluator.h"

#include <algorithm>

#include "Platform/Token/Token.h"

namespace VL::PolicyEvaluator {

namespace E = VL::DBAdapter::Entities;
namespace En = VL::Enums;

UserEnvironment::UserEnvironment(std::shared_ptr<VL::Platform::Token> token) : _token(std::move(token)) {}
bool UserEnvironment::load()
{
    _loaded = true;
    return true;
}
bool UserEnvironment::isLoaded() const { return _loaded; }
std::optional<std::wstring> UserEnvironment::find(const std::wstring&)
{
    if (!_loaded) load();
    return std::nullopt;
}
const std::shared_ptr<VL::Platform::Token>& UserEnvironment::token() const { return _token; }

// The environment is held by reference and must outlive the evaluator.
PolicyEvaluator::PolicyEvaluator(ImpersonationRunner runner, UserEnvironment& environment)
    : _runner(std::move(runner)), _environment(environment)
{
}

std::int32_t PolicyEvaluator::queryProcessExecutionStatus(VL::Store::MainStoreReader& main,
    VL::Store::ScanStoreReader&, VL::Store::MonitorStoreReader& monitor, PolicyQuery& query,
    std::wstring& ruleUuid, std::wstring& ruleMessage, std::wstring& policyUuid,
    std::wstring& policyDescription, std::int32_t& extendedTrust, std::int32_t& decisionType)
{
    // Reset before any return, so a caller reusing its variables never sees results of an earlier
    // call; -1 means not set.
    ruleUuid.clear();
    ruleMessage.clear();
    policyUuid.clear();
    policyDescription.clear();
    extendedTrust = -1;
    decisionType = -1;
    const auto user = main.selectSettingsEntityByUUIDOrSID(query.userUuid);
    if (!user) return -1;
    query.settingsId = user->SettingsID;
    policyUuid = user->PolicyUUID;
    policyDescription = user->PolicyDescription;
    // May be null; lockdown is then skipped.
    const auto system = main.selectSettingsEntityByUUIDOrSID(VL::Platform::Token::LocalSystemSid);

    std::int32_t trustedTrust = -1;
    std::wstring trustedRule;
    if (!query.fileHash.empty()) {
        for (const auto& row : monitor.selectByHash<E::TrustedHashesEntity>(query.fileHash)) {
            // A trusted hash counts only while its policy rule still exists; the first such row
            // wins.
            if (main.selectPolicyRulesEntryIfExists(row->PolicyRuleUUID) > 0) {
                trustedTrust = static_cast<std::int32_t>(row->ExtendedTrust);
                trustedRule = row->PolicyRuleUUID;
                break;
            }
        }
    }

    std::vector<std::wstring> lists;
    if (!query.fileHash.empty()) {
        for (const auto& entry : main.selectHashListsEntries(query.fileHash, query.settingsId))
            if (const auto list = main.selectEntity<E::ListsEntity>(entry->ListID)) lists.push_back(list->ListUUID);
    }
    auto rules = main.selectFiltered<E::PolicyRulesEntity>(user->UserUUID);
    // Lower priority numbers go first and ties go to the lower id: priority 1 id 9, then priority
    // 2 id 3, then priority 2 id 7.
    std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) {
        return a->PolicyRulePriority != b->PolicyRulePriority ? a->PolicyRulePriority < b->PolicyRulePriority
                                                              : a->PolicyRuleID < b->PolicyRuleID;
    });
    std::shared_ptr<E::PolicyRulesEntity> match;
    for (const auto& rule : rules) {
        if (rule->PolicyRuleListType != En::PolicyRuleListType::Sha1List) continue;
        // One shared list is enough for the rule to match.
        for (const auto& applies : rule->PolicyRuleAppliesTo)
            if (std::find(lists.begin(), lists.end(), applies) != lists.end()) match = rule;
        if (match) break;
    }

    // A matching rule with undefined trust gives way to a trusted hash, but still decides when
    // there is none. With trust defined, the rule wins either way.
    if (match && (match->ExtendedTrust != En::ExtendedTrust::Undefined || trustedTrust < 0)) {
        ruleUuid = match->PolicyRuleUUID;
        ruleMessage = match->PolicyRuleMessage;
        extendedTrust = static_cast<std::int32_t>(match->ExtendedTrust);
        decisionType = 0;
        return static_cast<std::int32_t>(match->PolicyRuleType);
    }
    if (trustedTrust >= 0) {
        ruleUuid = trustedRule;
        extendedTrust = trustedTrust;
        decisionType = 5;
        return 1;
    }
    // Lockdown is read from the system account's row, not the user's; extendedTrust stays -1 and
    // the message empty.
    if (system && system->IsLockdownEnabled) {
        ruleUuid = system->ReportLockdownAsPolicyRuleUUID;
        decisionType = 1;
        switch (system->RequestedLockdownMode) {
        case En::ClientLockdownMode::Enabled: return 0;
        case En::ClientLockdownMode::ReportedAsEnabled: return 2;
        default: return 1;
        }
    }
    ruleUuid = user->ReportNoneMatchAsPolicyRuleUUID;
    decisionType = 3;
    return static_cast<std::int32_t>(user->PolicyTypeIfNoneMatch);
}

}  // namespace VL::PolicyEvaluator
