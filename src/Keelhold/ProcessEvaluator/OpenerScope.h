#pragma once
// Whether the allow of a module holds for whoever opens the file, so that the driver may let the
// kernel answer the file's later opens (the reply's any-opener byte). Decided on a module's first
// open only: once the driver caches the allow, no later open of the file reaches the service.
//
// It holds when the content (hash, path, signer) gets the same plain allow from every policy the
// service holds, each asked as the request's own user would be (that user's rules and lists, in
// that user's environment, with lockdown and the inventory):
//   - every Settings row, control on or off (a server answer switches control on again without a
//     new policy, and nothing would forget the cached allow then);
//   - a user not known yet (a process of a new uid opens a cached file before its first start
//     gives it a row): the default settings of a new row, with lockdown and the inventory.
// A plain allow is "Allow-Execution" without extended trust, by a rule, by lockdown's inventory
// or by the user's defaults; where the defaults decided, both of them allow (the connection state
// picks one and changes without a new policy). Never a report-as result, a trusted hash, trust or
// a server's answer: content outside the inventory of a user with a policy who was ever in
// contact with the server, lockdown off, may be asked about (now or once the user is online
// again), so it does not hold.
// Rows that the decision reads alike are asked once, through one of them (OpenerGroups).
// It does not hold either, without asking anyone, for content without a valid hash, with more
// groups of such rows than the policy cache keeps (each decision would read their policies
// anew), or when a user's environment cannot be had and a pattern of that user's path rules
// depends on it.
//
// Every new policy and lockdown switch makes the driver forget its cached allows
// (Core::verdictsChanged); the decision is taken within one VerdictEpoch, read before its stores,
// so an allow decided on the policy before a forget is not cached after it (DriverAdapter::reply).
#include <cstddef>
#include <cstdint>
#include <string>

#include "Keelhold/ProcessEvaluator/EventWorker.h"
#include "Keelhold/ProcessEvaluator/ProcessInfo.h"
#include "Keelhold/ProcessProvider/ReplyEvent.h"
#include "VlAgentCommon/Store/StoreReader.h"

namespace VL::ProcessEvaluator {

class OpenerScope {
public:
    // For the allow `own` the request's own policy query gave for the record's image: sets the
    // reply's holdsForAnyOpener and verdictEpoch.
    static void decide(const ProcessInfo& record, const ProcessManager::PolicyAnswer& own,
                       VL::ProcessProvider::ReplyEvent& reply);

    // The rule itself, on the default stores as they are now.
    static bool holdsForAnyOpener(const ProcessInfo& record, const ProcessManager::PolicyAnswer& own);

    // Past this many groups of like Settings rows nothing is cached: the policies kept for the
    // hot path (the policy cache's entries) would be read anew for every decision.
    static std::size_t maxGroups();

    // Decisions remembered by their content and the stores' last changes of what they read (a
    // module the driver does not keep is asked for at every open).
    static constexpr std::size_t kKeptDecisions = 4096;

private:
    struct Facts;
    static bool holdsForEveryUser(Facts& facts);
    // A plain allow: "Allow-Execution", no trust, by a rule, lockdown or the defaults.
    static bool isPlainAllow(std::int32_t ruleType, std::int32_t extendedTrust, std::int32_t decisionType);
    // The server may answer for the user about content outside the inventory, now or later.
    static bool serverMayBeAsked(const Facts& facts, const VL::DBAdapter::Entities::SettingsEntity& user);
    static bool userAllows(Facts& facts, const VL::DBAdapter::Entities::SettingsEntity& user);
    static bool unknownUserAllows(Facts& facts);
    struct PathUse {
        bool any = false;          // the user has path-list rows
        bool environment = false;  // one of them expands with the user's environment or drives
    };
    static PathUse pathUse(VL::Store::MainStoreReader& main, const std::wstring& userUuid);
};

}  // namespace VL::ProcessEvaluator
