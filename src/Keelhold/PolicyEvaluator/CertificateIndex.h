#pragma once
// The certificate-list rows of one user's policy compiled once, with an index over their
// literal prefixes, so a decision runs only the patterns a signer's description may match and
// tries only the rules whose lists hold one of them. Patterns that do not compile are
// candidates for every signed file, so their WARN lines are still written where they were.
// Immutable: shared by every thread.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Keelhold/PolicyEvaluator/CompiledExpression.h"
#include "Keelhold/PolicyEvaluator/PrefixIndex.h"
#include "VlAgentCommon/DBAdapter/Entities/Entities.h"

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

class CertificateIndex {
public:
    using Rules = std::vector<std::shared_ptr<VL::DBAdapter::Entities::PolicyRulesEntity>>;
    using CertificateEntries = std::vector<std::shared_ptr<VL::DBAdapter::Entities::CertificateListsEntity>>;
    using CertificatesByList = std::unordered_map<std::wstring, CertificateEntries>;

    // One row of a list, compiled (null for an empty pattern, which matches nothing).
    struct Entry {
        std::shared_ptr<const VL::DBAdapter::Entities::CertificateListsEntity> row;
        std::shared_ptr<const CompiledExpression> expression;
    };
    // What one description may match.
    struct Candidates {
        std::vector<char> entries;  // by entry id
        std::vector<char> rules;    // by index into the rules: may apply
    };

    CertificateIndex(const CertificatesByList& certificates, const Rules& rules);
    CertificateIndex(const CertificateIndex&) = delete;
    CertificateIndex& operator=(const CertificateIndex&) = delete;

    // Nothing is a candidate for an empty description: no pattern matches it.
    Candidates candidates(const std::wstring& description) const;
    // The entry ids of a list's rows in row order; nullptr for a list the user does not have.
    const std::vector<std::uint32_t>* entriesOf(const std::wstring& listUuid) const;
    const Entry& entry(std::uint32_t id) const { return _entries[id]; }

private:
    std::vector<Entry> _entries;
    std::vector<std::uint32_t> _entryList;  // by entry id
    std::unordered_map<std::wstring, std::uint32_t> _listIds;
    std::vector<std::vector<std::uint32_t>> _listEntries;  // by list id
    std::vector<std::vector<std::size_t>> _listRules;      // by list id
    PrefixIndex _index;
    std::vector<std::uint32_t> _invalid;
    std::size_t _ruleCount = 0;
};

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
