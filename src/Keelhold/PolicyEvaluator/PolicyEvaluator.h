#pragma once
// The verdict for one executable image started by one user: allow, deny, report as allow or
// report as deny, with the rule, message, policy and extended trust behind it and the kind of
// decision. Reads the user's rules and lists (main store), the trusted hashes (monitor store)
// and the inventory (scan store) at the versions of the readers given; for a file neither
// trusted nor inventoried of a connected user it may ask the server about the one file.
//
// Order of precedence: a matching rule that grants extended trust, then a trusted hash, then
// any other matching rule, then the SYSTEM user's lockdown, then the user's defaults.
// Built fresh for every query; never writes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Keelhold/PolicyEvaluator/PathEvaluator.h"
#include "Keelhold/PolicyEvaluator/PolicyQuery.h"
#include "Keelhold/PolicyEvaluator/SignatureEvaluator.h"
#include "Keelhold/PolicyEvaluator/UserEnvironment.h"
#include "Keelhold/Updater/Updater.h"
#include "VlAgentCommon/Store/StoreReader.h"

namespace VL::PolicyEvaluator {

class PolicyEvaluator {
public:
    PolicyEvaluator(ImpersonationRunner runner, UserEnvironment& environment);
    // With the drives the user sees given (tests and benchmarks).
    PolicyEvaluator(ImpersonationRunner runner, UserEnvironment& environment,
                    PolicyEvaluatorImpl::PathEvaluator::DriveLister drives);

    // PolicyRuleType as int32 (-1 when the user has no Settings row).
    std::int32_t queryProcessExecutionStatus(VL::Store::MainStoreReader& main,
        VL::Store::ScanStoreReader& scan, VL::Store::MonitorStoreReader& monitor,
        PolicyQuery& query, std::wstring& ruleUuid, std::wstring& ruleMessage,
        std::wstring& policyUuid, std::wstring& policyDescription,
        std::int32_t& extendedTrust, std::int32_t& decisionType);

    using Rule = std::shared_ptr<VL::DBAdapter::Entities::PolicyRulesEntity>;

    std::int32_t takeDecisionWhenNoMatch(const VL::Store::MainStoreReader& main, const PolicyQuery& query,
                                         const VL::DBAdapter::Entities::SettingsEntity& user,
                                         const VL::DBAdapter::Entities::SettingsEntity* system, bool inInventory,
                                         std::wstring& ruleUuid, std::wstring& ruleMessage, std::int32_t& decisionType);
    // The first of the user's rules (priority, then id) that matches the file.
    Rule findMatchingRule(const VL::Store::MainStoreReader& main, const PolicyQuery& query);
    // The trust and rule of the first trusted-hash row whose rule still exists.
    struct TrustedHash {
        std::wstring ruleUuid;
        std::int32_t extendedTrust = -1;
    };
    std::optional<TrustedHash> findTrustedHash(const VL::Store::MainStoreReader& main,
                                               const VL::Store::MonitorStoreReader& monitor, const PolicyQuery& query);
    // The first rule of the server's answer for the file that matches it.
    Rule askServerForRule(const VL::Store::MainStoreReader& main, const PolicyQuery& query);
    bool matchHashListRule(const VL::Store::MainStoreReader& main, const VL::DBAdapter::Entities::PolicyRulesEntity& rule,
                           const PolicyQuery& query);
    static bool matchVirtualHashListRule(const VL::Updater::VirtualPolicy& answer,
                                         const VL::DBAdapter::Entities::PolicyRulesEntity& rule,
                                         const PolicyQuery& query);

private:
    PolicyEvaluatorImpl::PathEvaluator _paths;
    PolicyEvaluatorImpl::SignatureEvaluator _signatures;
    // The UUIDs of every list of the user that holds the query's hash (any of them counts).
    std::optional<std::vector<std::wstring>> _hashLists;
};

}  // namespace VL::PolicyEvaluator
