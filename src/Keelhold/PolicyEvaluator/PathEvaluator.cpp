/*
 * Answers path questions for one policy query, along two routes that both end in matchOne. Stored
 * rules go from program() to candidates() to PathProgram::matchList, while single patterns and
 * server entries are expanded and compiled one at a time in matchRule. Both routes share the one
 * context that context() builds on first use and then keeps for the evaluator's life. Policy,
 * program and candidates are kept as a chain: replacing one drops those derived from it.
 */
#include "Keelhold/PolicyEvaluator/PathEvaluator.h"

#include "Keelhold/PolicyEvaluator/PathContextCache.h"
#include "Keelhold/PolicyEvaluator/RegexCache.h"
#include "Platform/Environment/UserDriveCache.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

namespace {

using VL::Enums::LogLevel;

// The drive table's and the context's key for an evaluation without a user.
constexpr uid_t kNoUser = static_cast<uid_t>(-1);

}  // namespace

PathEvaluator::PathEvaluator(ImpersonationRunner runner, UserEnvironment& environment, DriveLister drives)
    : _runner(std::move(runner)), _environment(environment), _drives(std::move(drives))
{
}

const std::shared_ptr<const PathContext>& PathEvaluator::context()
{
    if (_context) {
        return _context;
    }
    const uid_t user = _environment.token() ? _environment.token()->uid() : kNoUser;
    // Every input is checked once per decision; the drive map serves both.
    const auto inputs = VL::Platform::EnvironmentInputs::now();
    // The environment has to be loaded before its variables are handed to the context cache below.
    if (!_environment.isLoaded()) {
        _environment.load(inputs);
    }
    std::shared_ptr<const PathContext::Drives> drives;
    if (_drives) {
        auto listed = std::make_shared<PathContext::Drives>();
        // The lister writes through a captured reference, so the same callable works with or
        // without a runner.
        auto list = [&] { *listed = _drives(); };
        if (_runner) {
            _runner(list);
        } else {
            list();
        }
        drives = std::move(listed);
    } else {
        // The drive map generation comes from the same snapshot of inputs that was given to the
        // environment, so both are judged against one state.
        drives = VL::Platform::UserDriveCache::list(user, _runner, inputs.driveMapGeneration());
    }
    _context = PathContextCache::get(user, std::move(drives), _environment.variables());
    return _context;
}

const std::map<std::wstring, std::vector<std::wstring>>& PathEvaluator::variables() { return context()->variables(); }

const std::map<std::wstring, std::wstring>& PathEvaluator::networkNames() { return context()->networkNames(); }

std::vector<std::wstring> PathEvaluator::expand(const std::wstring& pattern, const PolicyQuery& query)
{
    return context()->expand(pattern, PathContext::fileDrive(query.filePath, query.isOnRemoteDrive));
}

bool PathEvaluator::matchOne(const std::wstring& path, const CompiledExpression& expression)
{
    // An empty path or an empty expression matches nothing and writes no line.
    if (path.empty() || expression.text().empty()) {
        return false;
    }
    const RegexResult r = expression.match(path);
    // A failed expression counts as no match, so the caller goes on to the next text. The WARN
    // line is written only when the result asks for it.
    if (r.failed) {
        if (r.report) {
            VL_LOG(LogLevel::WARN, LogCategory::POLICY,
                   L"- Path filter error: '%S'. Tried to match \"%s\" against \"%s\".", r.error, path,
                   expression.text());
        }
        return false;
    }
    if (r.matched) {
        VL_LOG(LogLevel::DEBUG, LogCategory::POLICY, L"Successfully matched \"%s\" against \"%s\".", path,
               expression.text());
    }
    return r.matched;
}

bool PathEvaluator::matchExpression(const CompiledExpression& expression, const std::vector<std::wstring>& texts)
{
    // Stops at the first text that matches, so one call writes at most one DEBUG line of a match.
    for (const auto& text : texts) {
        if (matchOne(text, expression)) {
            return true;
        }
    }
    return false;
}

bool PathEvaluator::matchRule(const std::wstring& pattern, const PolicyQuery& query)
{
    // The texts depend on the file alone, so they are built once and reused for every expansion of
    // the pattern.
    const auto texts = PathProgram::matchTexts(query.filePath, query.isOnRemoteDrive, context()->networkNames());
    for (const auto& expression : expand(pattern, query)) {
        if (matchExpression(*RegexCache::compiled(expression), texts)) {
            return true;
        }
    }
    return false;
}

const PathProgram& PathEvaluator::program(const VL::Store::MainStoreReader& main, const PolicyQuery& query)
{
    if (!_policy || !_policy->isFor(main, query.userUuid)) {
        // The old program was compiled from the old policy, so it must go with it. The block below
        // then fetches a new one.
        _policy = UserPolicyCache::get(main, query.userUuid);
        _program.reset();
    }
    if (!_program) {
        _program = _policy->pathProgram(main, context());
        // Candidate flags are indexed by the ids of the program that made them and would point at
        // other expressions in a new one.
        _candidates.reset();
    }
    return *_program;
}

const PathProgram::Candidates& PathEvaluator::candidates(const VL::Store::MainStoreReader& main,
                                                         const PolicyQuery& query)
{
    const PathProgram& compiled = program(main, query);
    // The path and the remote flag are the only parts of the query that PathProgram::candidates
    // reads, so they are enough to tell whether the kept answer still holds.
    if (!_candidates || _candidatesPath != query.filePath || _candidatesRemote != query.isOnRemoteDrive) {
        _candidates = compiled.candidates(query);
        _candidatesPath = query.filePath;
        _candidatesRemote = query.isOnRemoteDrive;
    }
    return *_candidates;
}

const std::vector<char>& PathEvaluator::candidateRules(const VL::Store::MainStoreReader& main, const PolicyQuery& query)
{
    return candidates(main, query).rules;
}

bool PathEvaluator::matchPathListRule(const VL::Store::MainStoreReader& main,
                                      const VL::DBAdapter::Entities::PolicyRulesEntity& rule, const PolicyQuery& query)
{
    // This call must come first: it also sets _program, which the loop uses, and it makes sure the
    // flags belong to that program.
    const PathProgram::Candidates& possible = candidates(main, query);
    for (const auto& list : rule.PolicyRuleAppliesTo) {
        // An empty list UUID names no list (the store would take it as "every list").
        if (!list.empty() && _program->matchList(list, possible, &PathEvaluator::matchExpression)) {
            return true;
        }
    }
    return false;
}

bool PathEvaluator::matchVirtualPathListRule(const PathEntries& entries,
                                             const VL::DBAdapter::Entities::PolicyRulesEntity& rule,
                                             const PolicyQuery& query)
{
    for (const auto& list : rule.PolicyRuleAppliesTo) {
        for (const auto& entry : entries) {
            // Null entries are skipped. The list is compared before matchRule, so only patterns of
            // the rule's own lists are expanded.
            if (entry && entry->ListUUID == list && matchRule(entry->Path, query)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
