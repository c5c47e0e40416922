#pragma once
// Whether a certificate-list rule applies to a file: the first certificate-list entry of the
// rule's lists whose pattern matches the signer's description (whole text, case ignored)
// decides, by the rule's required signature validity. An entry whose pattern is not a valid
// expression counts as matching: for allow and deny rules alike the validity test then decides.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Keelhold/PolicyEvaluator/PolicyQuery.h"
#include "Keelhold/PolicyEvaluator/UserPolicyCache.h"
#include "VlAgentCommon/Store/StoreReader.h"

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

class SignatureEvaluator {
public:
    using CertificateEntries = std::vector<std::shared_ptr<VL::DBAdapter::Entities::CertificateListsEntity>>;

    // Against the user's CertificateLists rows (read once per evaluator, for every rule).
    bool match(const VL::Store::MainStoreReader& main, const VL::DBAdapter::Entities::PolicyRulesEntity& rule,
               const PolicyQuery& query);
    // Against the certificate-list entries of a server answer.
    static bool matchVirtual(const CertificateEntries& entries, const VL::DBAdapter::Entities::PolicyRulesEntity& rule,
                             const PolicyQuery& query);

    // The decision of a matching entry, with `now` in Unix seconds.
    static bool ruleApplies(const VL::DBAdapter::Entities::PolicyRulesEntity& rule, const SignerInfo& signer,
                            std::int64_t now);

private:
    // The user's rules and lists at the reader's version, shared by every decision there.
    std::shared_ptr<const UserPolicy> _policy;
};

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
