#pragma once
// Whether a file path matches a path-list entry of a rule. Entries are expressions that may
// begin with a drive or folder variable ("\$RemoteDrives..." or "\Q$RemoteDrives...") and may
// name the user's environment variables between percent signs; they are expanded for the
// user who starts the program (PathContext) into one or more expressions, each matched against
// the whole path. Lives inside one policy query.
//
// The user's stored rules are matched through their compiled PathProgram: only the expressions
// the path may match are run, in the order and with the lines of the plain matching, and a
// rule none of whose lists holds one of them is known not to match before it is tried.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Keelhold/PolicyEvaluator/PathContext.h"
#include "Keelhold/PolicyEvaluator/PathProgram.h"
#include "Keelhold/PolicyEvaluator/PolicyQuery.h"
#include "Keelhold/PolicyEvaluator/UserEnvironment.h"
#include "Keelhold/PolicyEvaluator/UserPolicyCache.h"
#include "Platform/Environment/UserDrives.h"
#include "VlAgentCommon/Store/StoreReader.h"

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

class PathEvaluator {
public:
    using DriveLister = std::function<std::vector<VL::Platform::DriveInfo>()>;
    using PathEntries = std::vector<std::shared_ptr<VL::DBAdapter::Entities::PathListsEntity>>;

    // `drives` lists the drives the user sees, called under the runner once per evaluator
    // (tests); by default the platform's table for the user, kept while its inputs stay.
    PathEvaluator(ImpersonationRunner runner, UserEnvironment& environment, DriveLister drives = {});

    // By index into the user's rules at the reader's version, whether each may match: the
    // others cannot, and trying them would write no line. Valid until the next call.
    const std::vector<char>& candidateRules(const VL::Store::MainStoreReader& main, const PolicyQuery& query);
    // Any PathLists row of the user in the rule's lists matches.
    bool matchPathListRule(const VL::Store::MainStoreReader& main,
                           const VL::DBAdapter::Entities::PolicyRulesEntity& rule, const PolicyQuery& query);
    // Any entry of a server answer in the rule's lists matches.
    bool matchVirtualPathListRule(const PathEntries& entries, const VL::DBAdapter::Entities::PolicyRulesEntity& rule,
                                  const PolicyQuery& query);
    // The file path matches one pattern.
    bool matchRule(const std::wstring& pattern, const PolicyQuery& query);

    // The expressions one pattern stands for (variables, then environment names).
    std::vector<std::wstring> expand(const std::wstring& pattern, const PolicyQuery& query);
    // The drive and folder variables and the network names of the user's context.
    const std::map<std::wstring, std::vector<std::wstring>>& variables();
    const std::map<std::wstring, std::wstring>& networkNames();

private:
    // The first of `texts` (the path, then its rewrites) that matches the expression; false when
    // none does. Writes the DEBUG line of a match and the WARN line of a failed expression.
    static bool matchExpression(const CompiledExpression& expression, const std::vector<std::wstring>& texts);
    static bool matchOne(const std::wstring& path, const CompiledExpression& expression);

    const std::shared_ptr<const PathContext>& context();
    const PathProgram& program(const VL::Store::MainStoreReader& main, const PolicyQuery& query);
    const PathProgram::Candidates& candidates(const VL::Store::MainStoreReader& main, const PolicyQuery& query);

    ImpersonationRunner _runner;
    UserEnvironment& _environment;
    DriveLister _drives;
    std::shared_ptr<const PathContext> _context;
    // The user's rules and lists at the reader's version, shared by every decision there.
    std::shared_ptr<const UserPolicy> _policy;
    std::shared_ptr<const PathProgram> _program;
    // What may match the path last asked about, through _program.
    std::optional<PathProgram::Candidates> _candidates;
    std::wstring _candidatesPath;
    bool _candidatesRemote = false;
};

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
