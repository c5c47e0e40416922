#pragma once
// Whether a certificate-list rule applies to a file: the first certificate-list entry of the
// rule's lists whose pattern matches the signer's description (whole text, case ignored)
// decides, by the rule's required signature validity. An entry whose pattern is not a valid
// expression counts as matching: for allow and deny rules alike the validity test then decides.
//
// The user's stored rows are matched through their compiled CertificateIndex: only the
// patterns the description may match are run, and a rule none of whose lists holds one of them
// is known not to apply before it is tried.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Keelhold/PolicyEvaluator/CertificateIndex.h"
#include "Keelhold/PolicyEvaluator/PolicyQuery.h"
#include "Keelhold/PolicyEvaluator/UserPolicyCache.h"
#include "VlAgentCommon/Store/StoreReader.h"

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

class SignatureEvaluator {
public:
    using CertificateEntries = std::vector<std::shared_ptr<VL::DBAdapter::Entities::CertificateListsEntity>>;

    // By index into the user's rules at the reader's version, whether each may apply: the
    // others cannot, and trying them would write no line. Valid until the next call.
    const std::vector<char>& candidateRules(const VL::Store::MainStoreReader& main, const PolicyQuery& query);
    // Against the user's CertificateLists rows.
    bool match(const VL::Store::MainStoreReader& main, const VL::DBAdapter::Entities::PolicyRulesEntity& rule,
               const PolicyQuery& query);
    // Against the certificate-list entries of a server answer.
    static bool matchVirtual(const CertificateEntries& entries, const VL::DBAdapter::Entities::PolicyRulesEntity& rule,
                             const PolicyQuery& query);

    // The decision of a matching entry, with `now` in Unix seconds.
    static bool ruleApplies(const VL::DBAdapter::Entities::PolicyRulesEntity& rule, const SignerInfo& signer,
                            std::int64_t now);

private:
    const CertificateIndex::Candidates& candidates(const VL::Store::MainStoreReader& main, const PolicyQuery& query);

    // The user's rules and lists at the reader's version, shared by every decision there.
    std::shared_ptr<const UserPolicy> _policy;
    // What may match the description last asked about, through _policy's index.
    std::optional<CertificateIndex::Candidates> _candidates;
    std::wstring _candidatesDescription;
};

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
