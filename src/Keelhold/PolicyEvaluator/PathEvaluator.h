#pragma once
// Whether a file path matches a path-list entry of a rule. Entries are expressions that may
// begin with a drive or folder variable ("\$RemoteDrives..." or "\Q$RemoteDrives...") and may
// name the user's environment variables between percent signs; they are expanded for the
// user who starts the program into one or more expressions, each matched against the whole
// path. Lives inside one policy query, so the variables are built at most once per query.
//
// Expanded values never change what an expression means: drive values and the file's own
// drive are quoted (\Q...\E) when they open the pattern and inserted bare inside the pattern's
// own quote; environment values are quoted unless a quote is open; an "\E" in any value is
// split ("\E\\E\Q") so it cannot end the quote.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

    // `drives` lists the drives the user sees (default: the platform's drive map and mounts).
    PathEvaluator(ImpersonationRunner runner, UserEnvironment& environment, DriveLister drives = {});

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
    // The drive and folder variables and the network names, under the user's impersonation.
    void buildVariables();
    const std::map<std::wstring, std::vector<std::wstring>>& variables() const { return _variables; }
    const std::map<std::wstring, std::wstring>& networkNames() const { return _networkNames; }

    // "\Q" value "\E", and a value as it may stand inside an open quote.
    static std::wstring quoted(const std::wstring& value);
    static std::wstring insideQuote(const std::wstring& value);
    // The file-drive variable of a query: ("$RemoteDrives" or "$LocalDrives", "C:" / "\\srv").
    static std::pair<std::wstring, std::wstring> fileDrive(const PolicyQuery& query);

private:
    std::vector<std::wstring> expandVariables(const std::wstring& pattern, const PolicyQuery& query);
    std::wstring expandEnvironment(const std::wstring& text);
    bool matchOne(const std::wstring& path, const std::wstring& expression);

    ImpersonationRunner _runner;
    UserEnvironment& _environment;
    DriveLister _drives;
    bool _variablesBuilt = false;
    std::map<std::wstring, std::vector<std::wstring>> _variables;
    std::map<std::wstring, std::wstring> _networkNames;
    // The user's rules and lists at the reader's version, shared by every decision there.
    std::shared_ptr<const UserPolicy> _policy;
};

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
