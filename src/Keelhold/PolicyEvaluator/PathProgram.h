#pragma once
// The path rules of one user's policy compiled for one PathContext: every pattern expanded
// once into its expressions, each expression compiled once, and an index over the expressions'
// literal prefixes, so a decision runs only the expressions the file's path may match and
// tries only the rules whose lists hold one of them. Expressions that do not compile are
// candidates for every path, so their WARN lines are still written where they were.
//
// The copy a pattern gets from the file's own drive ("\$LocalDrives" / "\$RemoteDrives"
// standing for the drive the path begins with) depends on the path: those copies are compiled
// per drive value, on first need, and kept for a few values.
//
// Immutable but for that small keep of file-drive copies (locked): shared by every thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Keelhold/PolicyEvaluator/CompiledExpression.h"
#include "Keelhold/PolicyEvaluator/PathContext.h"
#include "Keelhold/PolicyEvaluator/PolicyQuery.h"
#include "Keelhold/PolicyEvaluator/PrefixIndex.h"
#include "VlAgentCommon/DBAdapter/Entities/Entities.h"

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

class PathProgram {
public:
    using Rules = std::vector<std::shared_ptr<VL::DBAdapter::Entities::PolicyRulesEntity>>;
    using PathEntries = std::vector<std::shared_ptr<VL::DBAdapter::Entities::PathListsEntity>>;
    using PathsByList = std::unordered_map<std::wstring, PathEntries>;

    // The file-drive copies of every pattern for one drive value.
    struct DriveCopies {
        std::vector<std::shared_ptr<const CompiledExpression>> byPattern;  // null: the pattern has none
        PrefixIndex index;                                                 // pattern ids
        std::vector<std::uint32_t> invalid;                                // pattern ids
    };

    // What one query may match: read by matchList and ruleMayMatch.
    struct Candidates {
        std::vector<std::wstring> texts;  // the path, then its rewrites from universal names
        std::shared_ptr<const DriveCopies> drive;
        std::vector<char> expressions;    // by expression id
        std::vector<char> driveCopies;    // by pattern id
        std::vector<char> lists;          // by list id
        std::vector<char> rules;          // by index into the rules: may match
    };

    PathProgram(const PathsByList& paths, const Rules& rules, std::shared_ptr<const PathContext> context);
    PathProgram(const PathProgram&) = delete;
    PathProgram& operator=(const PathProgram&) = delete;

    Candidates candidates(const PolicyQuery& query) const;
    // Any pattern of the list matches the file, in row order, each expression in expansion
    // order; `matches` tries one expression against the candidates' texts.
    using Matcher = std::function<bool(const CompiledExpression&, const std::vector<std::wstring>&)>;
    bool matchList(const std::wstring& listUuid, const Candidates& candidates, const Matcher& matches) const;

    // The texts a file is matched as: its path, then (on a remote drive) the path rewritten from
    // each mapped drive's universal name to its letter, in drive order.
    static std::vector<std::wstring> matchTexts(const std::wstring& path, bool onRemoteDrive,
                                                const std::map<std::wstring, std::wstring>& networkNames);

    const std::shared_ptr<const PathContext>& context() const { return _context; }

    // Drive values whose copies are kept; past them the keep starts over.
    static constexpr std::size_t kMaxDriveValues = 16;

private:
    static constexpr std::uint32_t kNone = 0xffffffffu;

    struct Pattern {
        std::wstring text;
        std::vector<std::uint32_t> copies;  // expression ids of its variable copies
        std::uint32_t plain = kNone;        // the pattern itself, used when it has no copy
        std::vector<std::uint32_t> lists;   // list ids that hold it
    };

    std::uint32_t patternId(const std::wstring& text);
    std::uint32_t expressionId(const std::wstring& text);
    std::shared_ptr<const DriveCopies> driveCopies(const PathContext::FileDrive& fileDrive) const;
    std::shared_ptr<const DriveCopies> compileDriveCopies(const PathContext::FileDrive& fileDrive) const;
    // Marks the ids of `index` (and `invalid`) whose expression may match one of the texts.
    template <class ExpressionOf>
    static void mark(const PrefixIndex& index, const std::vector<std::uint32_t>& invalid,
                     const std::vector<std::wstring>& texts, ExpressionOf expressionOf, std::vector<char>& out);

    const std::shared_ptr<const PathContext> _context;
    std::vector<std::shared_ptr<const CompiledExpression>> _expressions;
    std::vector<std::vector<std::uint32_t>> _expressionPatterns;  // by expression id
    std::unordered_map<std::wstring, std::uint32_t> _expressionIds;
    PrefixIndex _index;
    std::vector<std::uint32_t> _invalid;
    std::vector<Pattern> _patterns;
    std::unordered_map<std::wstring, std::uint32_t> _patternIds;
    std::unordered_map<std::wstring, std::uint32_t> _listIds;
    std::vector<std::vector<std::uint32_t>> _listPatterns;  // by list id, in row order
    std::vector<std::vector<std::size_t>> _listRules;       // by list id
    std::size_t _ruleCount = 0;

    mutable std::mutex _driveMutex;
    mutable std::map<PathContext::FileDrive, std::shared_ptr<const DriveCopies>> _drives;
};

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
