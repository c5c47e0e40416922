/*
 * Decides what happens to a program start and reports the rule behind the decision.
 * queryProcessExecutionStatus reads the user's and the SYSTEM user's settings, looks the hash up
 * among trusted hashes and in the inventory, and then seeks a rule, from the server for unknown
 * content or else from the stored policy. A trusted hash or a found rule settles the matter;
 * otherwise takeDecisionWhenNoMatch applies lockdown or the user's defaults. Rules are tried in
 * order and the first match wins. The lists holding the file's hash are worked out once per query
 * and kept in _hashLists.
 */
#include "Keelhold/PolicyEvaluator/PolicyEvaluator.h"

#include "Keelhold/PolicyEvaluator/ListNamesCache.h"
#include "Keelhold/PolicyEvaluator/SettingsCache.h"
#include "Keelhold/PolicyEvaluator/SignatureEvaluator.h"
#include "Keelhold/PolicyEvaluator/UserPolicyCache.h"
#include "Platform/Token/Token.h"
#include "VlAgentCommon/Logger/Logger.h"

#include <algorithm>
#include <chrono>
#include <cwctype>

namespace VL::PolicyEvaluator {

namespace {

// The one-file question's own time-outs (connection and transfer).
constexpr std::int32_t ServerQuestionSeconds = 5;

using VL::DBAdapter::Entities::InventoryEntity;
using VL::DBAdapter::Entities::PolicyRulesEntity;
using VL::DBAdapter::Entities::SettingsEntity;
using VL::DBAdapter::Entities::TrustedHashesEntity;
using VL::Enums::ActionDecisionType;
using VL::Enums::ClientLockdownMode;
using VL::Enums::ClientState;
using VL::Enums::ExtendedTrust;
using VL::Enums::LogLevel;
using VL::Enums::PolicyRuleListType;
using VL::Enums::PolicyRuleType;
using VL::Enums::toWString;

bool appliesTo(const PolicyRulesEntity& rule, const std::wstring& listUuid)
{
    // An empty UUID names no list, so it is refused even if the rule's own lists contain an empty
    // entry.
    return !listUuid.empty() &&
           std::find(rule.PolicyRuleAppliesTo.begin(), rule.PolicyRuleAppliesTo.end(), listUuid) !=
               rule.PolicyRuleAppliesTo.end();
}

std::wstring upperHex(std::wstring hash)
{
    for (auto& c : hash) {
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    }
    return hash;
}

std::int32_t asInt(PolicyRuleType t) { return static_cast<std::int32_t>(t); }

}  // namespace

bool isSha1Text(const std::wstring& hash)
{
    // A SHA-1 value is 20 bytes, hence 40 hex digits. Both letter cases pass, and nothing is
    // converted here.
    if (hash.size() != 40) {
        return false;
    }
    return std::all_of(hash.begin(), hash.end(), [](wchar_t c) {
        return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
    });
}

PolicyEvaluator::PolicyEvaluator(ImpersonationRunner runner, UserEnvironment& environment)
    : _paths(std::move(runner), environment)
{
}

PolicyEvaluator::PolicyEvaluator(ImpersonationRunner runner, UserEnvironment& environment,
                                 PolicyEvaluatorImpl::PathEvaluator::DriveLister drives)
    : _paths(std::move(runner), environment, std::move(drives))
{
}

std::int32_t PolicyEvaluator::queryProcessExecutionStatus(VL::Store::MainStoreReader& main,
                                                          VL::Store::ScanStoreReader& scan,
                                                          VL::Store::MonitorStoreReader& monitor, PolicyQuery& query,
                                                          std::wstring& ruleUuid, std::wstring& ruleMessage,
                                                          std::wstring& policyUuid, std::wstring& policyDescription,
                                                          std::int32_t& extendedTrust, std::int32_t& decisionType)
{
    // All outputs are reset first, so an early return leaves no values from a previous query. The
    // -1 in extendedTrust and decisionType stays wherever no later step sets them.
    ruleUuid.clear();
    ruleMessage.clear();
    policyUuid.clear();
    policyDescription.clear();
    extendedTrust = -1;
    decisionType = -1;
    // The kept lists belong to the previous query's hash and must be worked out anew.
    _hashLists.reset();

    const auto user = PolicyEvaluatorImpl::SettingsCache::get(main, query.userUuid);
    if (!user) {
        VL_LOG(LogLevel::ERROR, LogCategory::POLICY, L"Unknown user given to the policy evaluator: \"%s\".",
               query.userUuid);
        return -1;
    }
    // Must be set before any rule is tried, since matchHashListRule selects the hash's entries by
    // this id.
    query.settingsId = user->SettingsID;
    policyUuid = user->PolicyUUID;
    policyDescription = user->PolicyDescription;

    // The SYSTEM settings may be absent. Lockdown then counts as off, and takeDecisionWhenNoMatch
    // receives a null pointer.
    const auto system = PolicyEvaluatorImpl::SettingsCache::get(main, VL::Platform::Token::LocalSystemSid);
    const bool hasHash = isSha1Text(query.fileHash);
    // Content of no known hash was not read: it has no signer either, so no certificate rule.
    if (!hasHash) query.signer = SignerInfo{};
    // Without a valid hash neither store is asked: the file is then neither trusted nor in the
    // inventory, and the server question below is ruled out too.
    const auto trusted = hasHash ? findTrustedHash(main, monitor, query) : std::nullopt;
    const bool inInventory = hasHash && scan.selectEntity<InventoryEntity>(query.fileHash) != nullptr;

    Rule match;
    const bool lockdown = system && system->IsLockdownEnabled;
    // The server is asked only about content that is new in every respect: valid hash, not
    // trusted, not in the inventory. The client must also be connected, the user must have a
    // policy, and the system must not be in lockdown.
    if (hasHash && !trusted && !inInventory && !lockdown && user->ClientState == ClientState::Connected &&
        !user->PolicyUUID.empty()) {
        match = askServerForRule(main, query);
        VL_LOG(LogLevel::INFO, LogCategory::POLICY,
               L"File hash \"%s\" is not in inventory, so we asked the server for it. Found rule result = %d.",
               query.fileHash, match ? 1 : 0);
    }
    // Stored rules are tried when the server was not asked, did not answer or had no matching
    // rule. A match from the server is final and skips them.
    if (!match) {
        match = findMatchingRule(main, query);
    }

    // A trusted hash wins over no match and over a match whose ExtendedTrust is Undefined,
    // whatever that rule's action is. Only a match that carries its own ExtendedTrust goes ahead
    // of it.
    if (trusted && !(match && match->ExtendedTrust != ExtendedTrust::Undefined)) {
        // ruleMessage stays empty here: the trusted row supplies only the rule's UUID and its
        // trust value.
        ruleUuid = trusted->ruleUuid;
        extendedTrust = trusted->extendedTrust;
        decisionType = static_cast<std::int32_t>(ActionDecisionType::TrustedSourcePermanentAction);
        VL_LOG(LogLevel::DEBUG, LogCategory::POLICY,
               L"File '%s' is trusted because of previous execution of Trusted Source with rule ID '%s' and "
               L"ExtendedTrust=\"%s\".",
               query.filePath, ruleUuid, toWString(static_cast<ExtendedTrust>(extendedTrust)));
        return asInt(PolicyRuleType::AllowExecution);
    }
    if (match) {
        ruleUuid = match->PolicyRuleUUID;
        ruleMessage = match->PolicyRuleMessage;
        extendedTrust = static_cast<std::int32_t>(match->ExtendedTrust);
        decisionType = static_cast<std::int32_t>(ActionDecisionType::RuleAction);
        VL_LOG(LogLevel::DEBUG, LogCategory::POLICY,
               L"For file '%s', we found rule with ID '%s' of list type '%s' and action type '%s'. "
               L"ExtendedTrust=\"%s\".",
               query.filePath, ruleUuid, toWString(match->PolicyRuleListType), toWString(match->PolicyRuleType),
               toWString(match->ExtendedTrust));
        return asInt(match->PolicyRuleType);
    }
    // extendedTrust is not passed on, so it remains -1 for lockdown and default decisions.
    return takeDecisionWhenNoMatch(main, query, *user, system.get(), inInventory, ruleUuid, ruleMessage,
                                   decisionType);
}

std::int32_t PolicyEvaluator::takeDecisionWhenNoMatch(const VL::Store::MainStoreReader& main, const PolicyQuery& query,
                                                      const SettingsEntity& user, const SettingsEntity* system,
                                                      bool inInventory, std::wstring& ruleUuid,
                                                      std::wstring& ruleMessage, std::int32_t& decisionType)
{
    if (system != nullptr && system->IsLockdownEnabled) {
        // Lockdown starts from allow, and only content outside the inventory can change that. A
        // file in the inventory is therefore allowed in every lockdown mode.
        PolicyRuleType result = PolicyRuleType::AllowExecution;
        if (!inInventory) {
            if (system->RequestedLockdownMode == ClientLockdownMode::Enabled) {
                result = PolicyRuleType::DenyExecution;
            } else if (system->RequestedLockdownMode == ClientLockdownMode::ReportedAsEnabled) {
                // This mode returns its own action type, so the caller can tell it from a real
                // denial.
                result = PolicyRuleType::ReportExecutionAsDeny;
            } else {
                VL_LOG(LogLevel::WARN, LogCategory::POLICY,
                       L"System is in lockdown but RequestedLockdownMode is=%d. This must not be possible! Allow "
                       L"execution.",
                       static_cast<std::int32_t>(system->RequestedLockdownMode));
            }
        }
        // The rule UUID comes from the SYSTEM user's settings, so its message has to be sought in
        // the SYSTEM user's policy and not in that of the user who starts the file. If no rule
        // there has the UUID, the message stays empty.
        ruleUuid = system->ReportLockdownAsPolicyRuleUUID;
        ruleMessage.clear();
        const auto systemPolicy = PolicyEvaluatorImpl::UserPolicyCache::get(main, system->UserUUID);
        for (const auto& rule : systemPolicy->rules(main)) {
            if (rule->PolicyRuleUUID == ruleUuid) {
                ruleMessage = rule->PolicyRuleMessage;  // the last equal one wins
            }
        }
        decisionType = static_cast<std::int32_t>(ActionDecisionType::LockdownAction);
        VL_LOG(LogLevel::DEBUG, LogCategory::POLICY,
               L"For file '%s' (is in inventory = %s), we will use the lockdown rule from the SYSTEM user: ruleID '%s' "
               L"and action type '%s'.",
               query.filePath, inInventory ? L"true" : L"false", ruleUuid, toWString(result));
        return asInt(result);
    }
    // Both conditions are needed. A disconnected user starting a file from the inventory still
    // gets PolicyTypeIfNoneMatch, and so does a connected user starting an unknown one.
    const bool newContentAndOffline = user.ClientState == ClientState::NotConnected && !inInventory;
    const PolicyRuleType result =
        newContentAndOffline ? user.PolicyTypeIfNewContentAndOffline : user.PolicyTypeIfNoneMatch;
    decisionType = static_cast<std::int32_t>(newContentAndOffline ? ActionDecisionType::NoConnectionToServerAction
                                                                  : ActionDecisionType::DefaultAction);
    // Both default cases report the same rule UUID, so only decisionType tells them apart.
    ruleUuid = user.ReportNoneMatchAsPolicyRuleUUID;
    ruleMessage.clear();
    VL_LOG(LogLevel::DEBUG, LogCategory::POLICY,
           L"For file \"%s\", we will use the default rule with ID \"%s\" and action type \"%s\". "
           L"newContentAndOffline=%s",
           query.filePath, ruleUuid, toWString(result), newContentAndOffline ? L"true" : L"false");
    return asInt(result);
}

std::optional<PolicyEvaluator::TrustedHash> PolicyEvaluator::findTrustedHash(const VL::Store::MainStoreReader& main,
                                                                             const VL::Store::MonitorStoreReader& monitor,
                                                                             const PolicyQuery& query)
{
    if (!isSha1Text(query.fileHash)) {
        return std::nullopt;
    }
    for (const auto& row : monitor.selectByHash<TrustedHashesEntity>(query.fileHash)) {
        // A trusted row counts only while the rule that created it is still in the main store.
        // Rows without a rule UUID or with a vanished rule are passed over, and the first
        // remaining one is used.
        if (row && !row->PolicyRuleUUID.empty() && main.selectPolicyRulesEntryIfExists(row->PolicyRuleUUID) > 0) {
            return TrustedHash{row->PolicyRuleUUID, static_cast<std::int32_t>(row->ExtendedTrust)};
        }
    }
    return std::nullopt;
}

// Walks the user's rules in stored order and returns the first that matches, so the order decides
// between rules that would both apply. Returns null when none does.
PolicyEvaluator::Rule PolicyEvaluator::findMatchingRule(const VL::Store::MainStoreReader& main,
                                                        const PolicyQuery& query)
{
    const auto policy = PolicyEvaluatorImpl::UserPolicyCache::get(main, query.userUuid);
    const auto& rules = policy->rules(main);
    // Path and certificate rules that cannot match are passed over without being tried; which
    // ones may is worked out when the first of them is reached.
    const std::vector<char>* paths = nullptr;
    const std::vector<char>* certificates = nullptr;
    // Flags are read by rule index, so they are used only when they cover exactly these rules.
    // With a different count no rule is a candidate.
    auto candidate = [&rules](const std::vector<char>& flags, std::size_t i) {
        return flags.size() == rules.size() && flags[i] != 0;
    };
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const PolicyRulesEntity& rule = *rules[i];
        // A rule that applies to no list cannot match, and skipping it here also avoids working
        // out candidates for its sake.
        if (rule.PolicyRuleAppliesTo.empty()) {
            continue;
        }
        bool matched = false;
        switch (rule.PolicyRuleListType) {
        case PolicyRuleListType::Sha1List:
            matched = matchHashListRule(main, rule, query);
            break;
        case PolicyRuleListType::PathList:
            // The pointer stays usable through the loop because matchPathListRule asks for the
            // same query and gets the same kept candidates back.
            paths = paths != nullptr ? paths : &_paths.candidateRules(main, query);
            matched = candidate(*paths, i) && _paths.matchPathListRule(main, rule, query);
            break;
        case PolicyRuleListType::CertificatePathList:
            // Worked out at the first certificate rule, so a policy without one, or one decided
            // earlier, never pays for it.
            certificates = certificates != nullptr ? certificates : &_signatures.candidateRules(main, query);
            matched = candidate(*certificates, i) && _signatures.match(main, rule, query);
            break;
        // Other list types never match here, and the walk goes on to the next rule.
        default:
            break;
        }
        if (matched) {
            // Returns a shared pointer, so the rule outlives the local hold on the policy.
            return rules[i];
        }
    }
    return nullptr;
}

// Turns the file's hash into the UUIDs of the lists that hold it, on the first hash rule of a
// query. Later hash rules only compare these UUIDs with their own lists.
bool PolicyEvaluator::matchHashListRule(const VL::Store::MainStoreReader& main, const PolicyRulesEntity& rule,
                                        const PolicyQuery& query)
{
    if (!_hashLists) {
        // The empty value is set before the hash is checked. A hash that is not valid thus leaves
        // a finished, empty result, and the work is not repeated for the next rule.
        _hashLists.emplace();
        if (isSha1Text(query.fileHash)) {
            const auto entries = main.selectHashListsEntries(query.fileHash, query.settingsId);
            // Names are fetched only when there are entries. The null pointer is never read,
            // because the loop then has nothing to visit.
            const auto names = entries.empty() ? nullptr : PolicyEvaluatorImpl::ListNamesCache::get(main);
            for (const auto& entry : entries) {
                if (!entry) {
                    continue;
                }
                // Entries refer to lists by number while rules use UUIDs. An entry whose number
                // has no name, or an empty one, is dropped.
                if (const auto list = names->find(entry->ListID); list != names->end() && !list->second.empty()) {
                    _hashLists->push_back(list->second);
                }
            }
        }
    }
    return std::any_of(_hashLists->begin(), _hashLists->end(),
                       [&rule](const std::wstring& list) { return appliesTo(rule, list); });
}

bool PolicyEvaluator::matchVirtualHashListRule(const VL::Updater::VirtualPolicy& answer, const PolicyRulesEntity& rule,
                                               const PolicyQuery& query)
{
    for (const auto& entry : answer.hashLists) {
        // The answer's hashes are compared in the stores' upper-case form.
        if (!entry || upperHex(entry->Hash) != query.fileHash) {
            continue;
        }
        // A position past the answer's lists names no list.
        if (entry->ListID < 0 || static_cast<std::uint64_t>(entry->ListID) >= answer.lists.size()) {
            continue;
        }
        const auto& list = answer.lists[static_cast<std::size_t>(entry->ListID)];
        if (list && appliesTo(rule, list->ListUUID)) {
            return true;
        }
    }
    return false;
}

// Asks the server about this one hash and tries the rules it returns in their order, against the
// lists sent with the same answer. Null means not asked, no answer or no match, and the caller
// then turns to the stored rules.
PolicyEvaluator::Rule PolicyEvaluator::askServerForRule(const VL::Store::MainStoreReader& main,
                                                        const PolicyQuery& query)
{
    // The question's time-outs are cut to what is left of the start's budget, in whole seconds;
    // with less than one second left it is not asked.
    std::int32_t seconds = ServerQuestionSeconds;
    if (query.answerDue) {
        // The cast cuts fractions off: 2.9 seconds left become 2, and 0.9 become 0, which is below
        // the limit checked next. A due time already past gives zero or less and ends the same
        // way.
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(*query.answerDue -
                                                                           std::chrono::steady_clock::now());
        // The minimum is taken in 64 bits before narrowing, so a distant due time cannot overflow:
        // 12 seconds left give 5, and 3 give 3.
        seconds = static_cast<std::int32_t>(std::min<std::int64_t>(seconds, left.count()));
    }
    if (seconds < 1) {
        VL_LOG(LogLevel::INFO, LogCategory::POLICY,
               L"File hash \"%s\" is not asked of the server: the start's answer is due in less than a second.",
               query.fileHash);
        return nullptr;
    }
    VL::Updater::VirtualPolicy answer;
    if (!VL::Updater::Updater::sendVirtualInventory(main, query.userUuid, query.fileHash, answer.rules, answer.lists,
                                                    answer.certificateLists, answer.hashLists, answer.pathLists,
                                                    seconds)) {
        return nullptr;
    }
    for (const auto& rule : answer.rules) {
        if (!rule || rule->PolicyRuleAppliesTo.empty()) {
            continue;
        }
        bool matched = false;
        switch (rule->PolicyRuleListType) {
        case PolicyRuleListType::Sha1List:
            matched = matchVirtualHashListRule(answer, *rule, query);
            break;
        case PolicyRuleListType::PathList:
            // Server entries are not part of the compiled program, so their patterns are expanded
            // one by one, with the same user context as the stored rules.
            matched = _paths.matchVirtualPathListRule(answer.pathLists, *rule, query);
            break;
        case PolicyRuleListType::CertificatePathList:
            matched = PolicyEvaluatorImpl::SignatureEvaluator::matchVirtual(answer.certificateLists, *rule, query);
            break;
        // A list type not handled above leaves the rule unmatched, as in findMatchingRule.
        default:
            break;
        }
        if (matched) {
            return rule;
        }
    }
    return nullptr;
}

}  // namespace VL::PolicyEvaluator
