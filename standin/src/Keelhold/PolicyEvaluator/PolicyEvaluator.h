#pragma once
// Stand-in: the policy decision for one image (trusted hashes, SHA-1 list rules, lockdown,
// the none-match default).
#include <cstdint>
#include <functional>
#include <string>

#include "Keelhold/PolicyEvaluator/PolicyQuery.h"
#include "Keelhold/PolicyEvaluator/UserEnvironment.h"
#include "VlAgentCommon/Store/StoreReader.h"

namespace VL::PolicyEvaluator {

// Runs a function while impersonating the evaluated program's user.
using ImpersonationRunner = std::function<void(const std::function<void()>&)>;

class PolicyEvaluator {
public:
    PolicyEvaluator(ImpersonationRunner runner, UserEnvironment& environment);
    // PolicyRuleType as int32 (-1 when the user has no Settings row).
    std::int32_t queryProcessExecutionStatus(VL::Store::MainStoreReader& main,
        VL::Store::ScanStoreReader& scan, VL::Store::MonitorStoreReader& monitor,
        PolicyQuery& query, std::wstring& ruleUuid, std::wstring& ruleMessage,
        std::wstring& policyUuid, std::wstring& policyDescription,
        std::int32_t& extendedTrust, std::int32_t& decisionType);

private:
    ImpersonationRunner _runner;
    UserEnvironment& _environment;
};

}  // namespace VL::PolicyEvaluator
