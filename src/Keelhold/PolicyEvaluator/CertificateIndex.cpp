/*
 * Gives each certificate row a number in the order it is met, and uses that number as the index
 * into parallel vectors. The constructor fills these tables and the prefix index, finishes the
 * index, then attaches rules to lists. Queries only read them: candidates() marks entries and
 * rules for one description, and entriesOf() gives the ids with which to read the entry marks.
 */
#include "Keelhold/PolicyEvaluator/CertificateIndex.h"

#include "Keelhold/PolicyEvaluator/ListRules.h"
#include "Keelhold/PolicyEvaluator/RegexCache.h"

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

CertificateIndex::CertificateIndex(const CertificatesByList& certificates, const Rules& rules)
    : _ruleCount(rules.size())
{
    for (const auto& [list, rows] : certificates) {
        const auto listId = static_cast<std::uint32_t>(_listEntries.size());
        _listIds.emplace(list, listId);
        auto& entries = _listEntries.emplace_back();
        for (const auto& row : rows) {
            const auto id = static_cast<std::uint32_t>(_entries.size());
            // An empty pattern goes into neither _index nor _invalid, so candidates() can
            // dereference the expression of any id the index offers.
            Entry entry{row, row->Certificate.empty() ? nullptr : RegexCache::compiled(row->Certificate)};
            if (entry.expression && entry.expression->valid()) {
                _index.add(entry.expression->prefix(), id);
            } else if (entry.expression) {
                _invalid.push_back(id);
            }
            _entries.push_back(std::move(entry));
            _entryList.push_back(listId);
            entries.push_back(id);
        }
    }
    _index.finish();
    _listRules = rulesOfLists(rules, VL::Enums::PolicyRuleListType::CertificatePathList, _listIds);
}

CertificateIndex::Candidates CertificateIndex::candidates(const std::wstring& description) const
{
    Candidates c;
    c.entries.assign(_entries.size(), 0);
    c.rules.assign(_ruleCount, 0);
    if (description.empty()) {
        return c;
    }
    auto markEntry = [&](std::uint32_t id) {
        c.entries[id] = 1;
        // Marks go from entry to list to rules, so one matching row marks each rule naming its
        // list.
        for (const std::size_t rule : _listRules[_entryList[id]]) {
            c.rules[rule] = 1;
        }
    };
    for (const std::uint32_t id : _invalid) {
        markEntry(id);
    }
    _index.forEachCandidate(description, [&](std::uint32_t id, bool whole) {
        const CompiledExpression& e = *_entries[id].expression;
        // When `whole` is set the index has already compared the full prefix, leaving only length
        // and suffix to test.
        if (c.entries[id] == 0 && (whole ? e.mayMatchPastPrefix(description) : e.mayMatch(description))) {
            markEntry(id);
        }
    });
    return c;
}

const std::vector<std::uint32_t>* CertificateIndex::entriesOf(const std::wstring& listUuid) const
{
    const auto it = _listIds.find(listUuid);
    return it == _listIds.end() ? nullptr : &_listEntries[it->second];
}

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
