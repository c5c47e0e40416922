/*
 * Decides certificate-list rules in two steps: find an entry whose pattern takes the signer's
 * description, then let ruleApplies() judge trust and time. match() goes through the policy and
 * candidates that candidates() keeps between calls, while matchVirtual() works only on the rows
 * passed in. The kept state is changed without a lock, so one evaluator serves one thread at a
 * time.
 */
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
bool entryMatches(const std::wstring& description, const CompiledExpression& pattern)
{
    // Tested before matching, so that an empty description or pattern is a plain mismatch and
    // can't reach the failure branch, which counts as a match.
    if (description.empty() || pattern.text().empty()) {
        return false;
    }
    const RegexResult r = pattern.match(description);
    if (r.failed) {
        // The report flag only governs the log line; a failed match returns true either way.
        if (r.report) {
            VL_LOG(LogLevel::WARN, LogCategory::POLICY,
                   L"- Signature filter error: '%S'.Tried to match \"%s\" against \"%s\".", r.error,
                   description, pattern.text());
        }
        return true;
    }
    return r.matched;
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

bool SignatureEvaluator::ruleApplies(const PolicyRulesEntity& rule, const SignerInfo& signer, std::int64_t now)
{
    // Both ends count as valid: with notBefore 100 and notAfter 200, 200 passes and 201 does not.
    // A nonzero FileSignatureValidWhenExpired waives this time test, but not isTrusted.
    const bool timeValid = signer.notBefore <= now && now <= signer.notAfter;
    const bool valid = signer.isTrusted && (timeValid || rule.FileSignatureValidWhenExpired != 0);
    switch (rule.RequiredFileSignatureValidity) {
    case RequiredFileSignatureValidity::Irrelevant:
    case RequiredFileSignatureValidity::Undefined:
        return true;
    case RequiredFileSignatureValidity::Valid:
        return valid;
    case RequiredFileSignatureValidity::Invalid:
        // Covers an untrusted signer as well as a trusted one that fails the time test.
        return !valid;
    }
    // Reached only by a value outside the cases above; such a rule does not apply.
    return false;
}

const CertificateIndex::Candidates& SignatureEvaluator::candidates(const VL::Store::MainStoreReader& main,
                                                                   const PolicyQuery& query)
{
    if (!_policy || !_policy->isFor(main, query.userUuid)) {
        _policy = UserPolicyCache::get(main, query.userUuid);
        // Candidates are flags by position in the old policy's index, so they must not outlive it.
        _candidates.reset();
    }
    // Queries for the same signer under the same policy reuse the result; a new description
    // recomputes it.
    if (!_candidates || _candidatesDescription != query.signer.description) {
        _candidates = _policy->certificateIndex(main).candidates(query.signer.description);
        _candidatesDescription = query.signer.description;
    }
    return *_candidates;
}

const std::vector<char>& SignatureEvaluator::candidateRules(const VL::Store::MainStoreReader& main,
                                                            const PolicyQuery& query)
{
    return candidates(main, query).rules;
}

bool SignatureEvaluator::match(const VL::Store::MainStoreReader& main, const PolicyRulesEntity& rule,
                               const PolicyQuery& query)
{
    // Must come first: candidates() sets _policy, which the next line dereferences.
    const CertificateIndex::Candidates& possible = candidates(main, query);
    const CertificateIndex& index = _policy->certificateIndex(main);
    for (const auto& list : rule.PolicyRuleAppliesTo) {
        // An empty list UUID names no list (the store would take it as "every list").
        const auto* entries = list.empty() ? nullptr : index.entriesOf(list);
        if (entries == nullptr) {
            continue;
        }
        for (const std::uint32_t id : *entries) {
            if (possible.entries[id] != 0 && entryMatches(query.signer.description, *index.entry(id).expression)) {
                // The first matching entry settles the rule even when the answer is false; later
                // entries and lists are not tried.
                return ruleApplies(rule, query.signer, now());
            }
        }
    }
    return false;
}

bool SignatureEvaluator::matchVirtual(const CertificateEntries& entries, const PolicyRulesEntity& rule,
                                      const PolicyQuery& query)
{
    if (query.signer.description.empty()) {
        return false;  // an unsigned file matches no entry
    }
    // The rule's list order comes before the row order: a match in its first list decides even if
    // a row of the second stands earlier in the answer.
    for (const auto& list : rule.PolicyRuleAppliesTo) {
        for (const auto& row : entries) {
            if (!row || row->ListUUID != list || row->Certificate.empty()) {
                continue;
            }
            // The temporary shared pointer lives until entryMatches returns, so the expression
            // survives another thread clearing the cache meanwhile.
            if (entryMatches(query.signer.description, *RegexCache::compiled(row->Certificate))) {
                return ruleApplies(rule, query.signer, now());
            }
        }
    }
    return false;
}

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
