#include "Keelhold/PolicyEvaluator/SignatureEvaluator.h"

#include "Keelhold/PolicyEvaluator/RegexCache.h"
#include "VlAgentCommon/Logger/Logger.h"

#include <ctime>
#include <optional>

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

namespace {

using VL::DBAdapter::Entities::PolicyRulesEntity;
using VL::Enums::LogLevel;
using VL::Enums::RequiredFileSignatureValidity;

// Whether one entry's pattern matches the description; an invalid pattern counts as matching.
bool entryMatches(const std::wstring& description, const std::wstring& pattern)
{
    if (description.empty() || pattern.empty()) {
        return false;
    }
    const RegexResult r = RegexCache::match(description, pattern);
    if (r.failed) {
        VL_LOG(LogLevel::WARN, LogCategory::POLICY,
               L"- Signature filter error: '%S'.Tried to match \"%s\" against \"%s\".", r.error, description, pattern);
        return true;
    }
    return r.matched;
}

// The decision of the first matching entry among `rows`, or nullopt when none matches.
template <class Rows>
std::optional<bool> decide(const Rows& rows, const std::wstring* list, const PolicyRulesEntity& rule,
                           const PolicyQuery& query)
{
    for (const auto& row : rows) {
        if (!row || (list != nullptr && row->ListUUID != *list)) {
            continue;
        }
        if (entryMatches(query.signer.description, row->Certificate)) {
            return SignatureEvaluator::ruleApplies(rule, query.signer, static_cast<std::int64_t>(std::time(nullptr)));
        }
    }
    return std::nullopt;
}

}  // namespace

bool SignatureEvaluator::ruleApplies(const PolicyRulesEntity& rule, const SignerInfo& signer, std::int64_t now)
{
    const bool timeValid = signer.notBefore <= now && now <= signer.notAfter;
    const bool valid = signer.isTrusted && (timeValid || rule.FileSignatureValidWhenExpired != 0);
    switch (rule.RequiredFileSignatureValidity) {
    case RequiredFileSignatureValidity::Irrelevant:
    case RequiredFileSignatureValidity::Undefined:
        return true;
    case RequiredFileSignatureValidity::Valid:
        return valid;
    case RequiredFileSignatureValidity::Invalid:
        return !valid;
    }
    return false;
}

bool SignatureEvaluator::match(const VL::Store::MainStoreReader& main, const PolicyRulesEntity& rule,
                               const PolicyQuery& query)
{
    if (!_policy || !_policy->isFor(main, query.userUuid)) {
        _policy = UserPolicyCache::get(main, query.userUuid);
    }
    const auto& userCertificates = _policy->certificates(main);
    for (const auto& list : rule.PolicyRuleAppliesTo) {
        // An empty list UUID names no list (the store would take it as "every list").
        const auto rows = userCertificates.find(list);
        if (list.empty() || rows == userCertificates.end()) {
            continue;
        }
        if (const auto decision = decide(rows->second, nullptr, rule, query)) {
            return *decision;
        }
    }
    return false;
}

bool SignatureEvaluator::matchVirtual(const CertificateEntries& entries, const PolicyRulesEntity& rule,
                                      const PolicyQuery& query)
{
    for (const auto& list : rule.PolicyRuleAppliesTo) {
        if (const auto decision = decide(entries, &list, rule, query)) {
            return *decision;
        }
    }
    return false;
}

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
