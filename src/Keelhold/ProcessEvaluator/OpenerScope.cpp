#include "Keelhold/ProcessEvaluator/OpenerScope.h"

#include <functional>
#include <memory>

#include "Keelhold/PolicyEvaluator/PathContext.h"
#include "Keelhold/PolicyEvaluator/PolicyEvaluator.h"
#include "Keelhold/PolicyEvaluator/SettingsCache.h"
#include "Keelhold/PolicyEvaluator/UserPolicyCache.h"
#include "Keelhold/ProcessEvaluator/LruMap.h"
#include "Keelhold/ProcessEvaluator/OpenerGroups.h"
#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Keelhold/ProcessProvider/ImpersonateUser.h"
#include "Keelhold/ProcessProvider/VerdictEpoch.h"
#include "Keelhold/UserContextManager/UserSettingsHelper.h"
#include "Platform/Token/Token.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/StoreTables.h"

namespace VL::ProcessEvaluator {

using VL::DBAdapter::Entities::InventoryEntity;
using VL::DBAdapter::Entities::SettingsEntity;
using VL::Enums::ActionDecisionType;
using VL::Enums::PolicyRuleType;
using VL::PolicyEvaluator::PolicyEvaluatorImpl::PathContext;
using VL::PolicyEvaluator::PolicyEvaluatorImpl::SettingsCache;
using VL::PolicyEvaluator::PolicyEvaluatorImpl::UserPolicyCache;
using VL::Platform::Token;

namespace {

using VL::DBAdapter::Entities::CertificateListsEntity;
using VL::DBAdapter::Entities::HashListsEntity;
using VL::DBAdapter::Entities::ListsEntity;
using VL::DBAdapter::Entities::PathListsEntity;
using VL::DBAdapter::Entities::PolicyRulesEntity;
using VL::DBAdapter::Entities::TrustedHashesEntity;

// What the decision reads: the rows and lists of every user, the trusted hashes, the inventory.
constexpr std::uint32_t kMainTables = VL::Store::tablesOf<SettingsEntity, PolicyRulesEntity, PathListsEntity,
                                                          CertificateListsEntity, HashListsEntity, ListsEntity>();
constexpr std::uint32_t kMonitorTables = VL::Store::tablesOf<TrustedHashesEntity>();
constexpr std::uint32_t kScanTables = VL::Store::tablesOf<InventoryEntity>();

// One decision's inputs: the content and the stores' last changes of what it reads. A module
// the driver does not keep (one its user may change) is opened again and again; its decision is
// not taken anew while nothing it read changed.
struct DecisionKey {
    std::uint64_t epoch = 0;
    std::uint64_t mainStore = 0;
    std::uint32_t mainChange = 0;
    std::uint32_t scanChange = 0;
    std::uint32_t monitorChange = 0;
    std::wstring hash;
    std::wstring path;
    bool remote = false;
    std::wstring signer;
    bool operator==(const DecisionKey&) const = default;
};

struct DecisionKeyHash {
    std::size_t operator()(const DecisionKey& k) const
    {
        std::size_t h = std::hash<std::wstring>()(k.hash) ^ (std::hash<std::wstring>()(k.path) << 1);
        h ^= std::hash<std::uint64_t>()(k.epoch ^ (k.mainStore << 7) ^ (std::uint64_t(k.mainChange) << 13) ^
                                        (std::uint64_t(k.scanChange) << 29) ^ (std::uint64_t(k.monitorChange) << 43));
        return h ^ (std::hash<std::wstring>()(k.signer) << 2) ^ (k.remote ? 1 : 0);
    }
};

VL::ProcessProvider::Process::LruMap<DecisionKey, bool, DecisionKeyHash>& decisions()
{
    static VL::ProcessProvider::Process::LruMap<DecisionKey, bool, DecisionKeyHash> kept(OpenerScope::kKeptDecisions);
    return kept;
}

constexpr auto Allow = PolicyRuleType::AllowExecution;

}  // namespace

// What every user's decision reads alike, at one version of each store.
struct OpenerScope::Facts {
    explicit Facts(const ProcessInfo& r) : record(r) {}
    const ProcessInfo& record;
    VL::Store::MainStoreReader main;
    VL::Store::ScanStoreReader scan;
    VL::Store::MonitorStoreReader monitor;
    std::shared_ptr<const SettingsEntity> system;
    bool lockdown = false;
    bool inInventory = false;
};

std::size_t OpenerScope::maxGroups() { return UserPolicyCache::kMaxEntries; }

void OpenerScope::decide(const ProcessInfo& record, const ProcessManager::PolicyAnswer& own,
                         VL::ProcessProvider::ReplyEvent& reply)
{
    // Read before the stores: a forget after this ends the epoch, whatever the stores showed.
    reply.verdictEpoch = VL::ProcessProvider::VerdictEpoch::current();
    reply.holdsForAnyOpener = holdsForAnyOpener(record, own);
    if (reply.holdsForAnyOpener) {
        VL_LOG(VL::Enums::LogLevel::DEBUG, LogCategory::MONITOR,
               L"The allow of \"%s\" holds for every opener: the driver may answer its later opens.", record.path);
    }
}

bool OpenerScope::holdsForAnyOpener(const ProcessInfo& record, const ProcessManager::PolicyAnswer& own)
{
    if (!isPlainAllow(own.ruleType, own.extendedTrust, own.decisionType)) return false;
    // Content without a hash is judged by its path alone: nothing to hold for another opener.
    if (!ProcessProvider::Process::isValidHash(record.hash)) return false;
    Facts facts(record);
    // A store without versions (a writer's view) is never remembered: lastChangeOf gives 0.
    DecisionKey key{VL::ProcessProvider::VerdictEpoch::current(),
                    facts.main.storeIdentity(),
                    facts.main.lastChangeOf(kMainTables),
                    facts.scan.lastChangeOf(kScanTables),
                    facts.monitor.lastChangeOf(kMonitorTables),
                    record.hash,
                    record.path,
                    record.isRemote,
                    record.signer.description};
    const bool remembered = key.mainChange != 0;
    if (remembered) {
        if (const auto kept = decisions().find(key)) return *kept;
    }
    const bool holds = holdsForEveryUser(facts);
    if (remembered) decisions().put(key, holds);
    return holds;
}

bool OpenerScope::holdsForEveryUser(Facts& facts)
{
    const ProcessInfo& record = facts.record;
    facts.system = SettingsCache::get(facts.main, Token::LocalSystemSid);
    facts.lockdown = facts.system && facts.system->IsLockdownEnabled;
    facts.inInventory = facts.scan.selectEntity<InventoryEntity>(record.hash) != nullptr;
    if (!unknownUserAllows(facts)) return false;
    const auto asked = OpenerGroups::representatives(facts.main, record.hash, maxGroups());
    if (!asked) return false;
    for (const auto& row : *asked) {
        if (!userAllows(facts, *row)) return false;
    }
    return true;
}

bool OpenerScope::isPlainAllow(std::int32_t ruleType, std::int32_t extendedTrust, std::int32_t decisionType)
{
    if (ruleType != static_cast<std::int32_t>(Allow) || extendedTrust != -1) return false;
    switch (static_cast<ActionDecisionType>(decisionType)) {
    case ActionDecisionType::RuleAction:
    case ActionDecisionType::LockdownAction:
    case ActionDecisionType::NoConnectionToServerAction:
    case ActionDecisionType::DefaultAction:
        return true;
    default:
        return false;
    }
}

bool OpenerScope::serverMayBeAsked(const Facts& facts, const SettingsEntity& user)
{
    // A user who has a policy and was once in contact is asked about by the server while online,
    // and goes online (or comes back online) without a new policy; a user who never was gets a
    // policy (and with it a forget) before the first question. The answer is the user's alone.
    return !facts.inInventory && !facts.lockdown && !user.PolicyUUID.empty() &&
           user.ClientState != VL::Enums::ClientState::NeverConnected;
}

bool OpenerScope::userAllows(Facts& facts, const SettingsEntity& user)
{
    if (serverMayBeAsked(facts, user)) return false;

    // Only path rules read the user's identity (the drives the user sees) and environment.
    const PathUse paths = pathUse(facts.main, user.UserUUID);
    std::shared_ptr<Token> token;
    if (paths.any) {
        if (const auto uid = Token::uidOfSid(user.UserSID)) token = Token::ofUser(*uid);
    }
    VL::PolicyEvaluator::UserEnvironment environment(token);
    // Without it, a pattern that names the environment would not expand as it does for the user.
    if (paths.environment && !environment.load()) return false;
    VL::PolicyEvaluator::ImpersonationRunner runner = [token](const std::function<void()>& work) {
        VL::ProcessProvider::ImpersonateUser scope(token);
        work();
    };
    VL::PolicyEvaluator::PolicyEvaluator evaluator(runner, environment);
    VL::PolicyEvaluator::PolicyQuery query;
    query.userUuid = user.UserUUID;
    query.fileHash = facts.record.hash;
    query.filePath = facts.record.pathForRules();
    query.isOnRemoteDrive = facts.record.isRemote;
    query.signer = facts.record.signer;
    std::wstring ruleUuid, ruleMessage, policyUuid, policyDescription;
    std::int32_t extendedTrust = -1;
    std::int32_t decisionType = -1;
    const std::int32_t result =
        evaluator.queryProcessExecutionStatus(facts.main, facts.scan, facts.monitor, query, ruleUuid, ruleMessage,
                                              policyUuid, policyDescription, extendedTrust, decisionType);
    if (!isPlainAllow(result, extendedTrust, decisionType)) return false;
    const auto decided = static_cast<ActionDecisionType>(decisionType);
    if (decided != ActionDecisionType::DefaultAction && decided != ActionDecisionType::NoConnectionToServerAction) {
        return true;
    }
    return user.PolicyTypeIfNoneMatch == Allow && (facts.inInventory || user.PolicyTypeIfNewContentAndOffline == Allow);
}

bool OpenerScope::unknownUserAllows(Facts& facts)
{
    SettingsEntity fresh;
    VL::UserContextManager::UserSettingsHelper::setDefaultSettings(fresh);
    if (serverMayBeAsked(facts, fresh)) return false;
    if (fresh.PolicyTypeIfNoneMatch != Allow || (!facts.inInventory && fresh.PolicyTypeIfNewContentAndOffline != Allow))
        return false;
    // A new row has no rules: lockdown or its defaults decide.
    VL::PolicyEvaluator::UserEnvironment environment(nullptr);
    VL::PolicyEvaluator::PolicyEvaluator evaluator({}, environment);
    VL::PolicyEvaluator::PolicyQuery query;
    query.fileHash = facts.record.hash;
    query.filePath = facts.record.pathForRules();
    std::wstring ruleUuid, ruleMessage;
    std::int32_t decisionType = -1;
    return evaluator.takeDecisionWhenNoMatch(facts.main, query, fresh, facts.system.get(), facts.inInventory, ruleUuid,
                                             ruleMessage, decisionType) == static_cast<std::int32_t>(Allow);
}

OpenerScope::PathUse OpenerScope::pathUse(VL::Store::MainStoreReader& main, const std::wstring& userUuid)
{
    PathUse use;
    const auto policy = UserPolicyCache::get(main, userUuid);
    for (const auto& [list, entries] : policy->paths(main)) {
        for (const auto& entry : entries) {
            if (!entry) continue;
            use.any = true;
            if (PathContext::opensWithVariable(entry->Path) || entry->Path.find(L'%') != std::wstring::npos) {
                use.environment = true;
                return use;
            }
        }
    }
    return use;
}

}  // namespace VL::ProcessEvaluator
