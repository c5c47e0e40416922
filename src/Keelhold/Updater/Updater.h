#pragma once
// Every exchange with the management server on behalf of one user except the event report:
// registration, re-registration at a new endpoint, the inventory upload, the policy request,
// the reachability check, the client-information update and the one-file query. No state: each
// operation reads the user's Settings row through the store handle it is given, runs one
// exchange and applies the answer (Settings row, policy tables in one write, or the caller's
// lists). Every out flag is cleared on entry. All but the one-file query run on the Scheduler
// thread.
//
// The one-file question: for a file that is neither trusted nor in the inventory, the server's
// rules and lists for that one file. Runs on the process-evaluation workers while a program
// start waits for its verdict, so it uses short time-outs, follows no redirect, writes no debug
// copy and stores nothing.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Keelhold/Transfer/TransferRequest.h"
#include "VlAgentCommon/Store/StoreReader.h"
#include "VlAgentCommon/Store/StoreWriter.h"

namespace VL::Updater {

// The server's answer for one file; a hash entry's ListID is the 0-based position of its list
// in `lists`.
struct VirtualPolicy {
    std::vector<std::shared_ptr<VL::DBAdapter::Entities::PolicyRulesEntity>> rules;
    std::vector<std::shared_ptr<VL::DBAdapter::Entities::ListsEntity>> lists;
    std::vector<std::shared_ptr<VL::DBAdapter::Entities::CertificateListsEntity>> certificateLists;
    std::vector<std::shared_ptr<VL::DBAdapter::Entities::HashListsEntity>> hashLists;
    std::vector<std::shared_ptr<VL::DBAdapter::Entities::PathListsEntity>> pathLists;

    void clear();
};

class Updater {
public:
    static bool registerUser(const VL::Store::MainStoreReader& reader, const std::wstring& user);
    static bool reRegisterUser(const VL::Store::MainStoreReader& reader, const std::wstring& user);
    // `inventoryTime`: seconds since 1970 of the scan being sent.
    static bool sendInventory(const VL::Store::MainStoreReader& reader, const VL::Store::ScanStoreReader& scanReader,
                              const VL::Store::MonitorStoreReader& monitorReader, const std::wstring& user,
                              std::int64_t inventoryTime, bool& policyReceived);
    static bool receivePolicy(const VL::Store::MainStoreReader& reader, const std::wstring& user, bool& policyReceived);
    static bool pingServer(const VL::Store::MainStoreReader& reader, const std::wstring& user, bool& reachable);
    static bool sendClientInfoAndReceivePolicy(const VL::Store::MainStoreReader& reader, const std::wstring& user,
                                               bool& policyReceived);

    // Applies a policy-capable answer; `before` is the user's row as read before the exchange.
    static bool handleResponse(const std::wstring& user, std::int64_t inventoryTime,
                               const VL::DBAdapter::Entities::SettingsEntity& before,
                               VL::Transfer::TransferRequest& request, bool& policyReceived);
    // Replaces the user's policy in the open write; the commit is the caller's.
    static bool parsePolicy(VL::Store::MainStoreWriter& writer, const std::wstring& user,
                            VL::Transfer::TransferRequest& request);
    // Stores the lockdown snapshot (with `third`) and the last logon time sent in the user's context.
    static void storeClientState(const VL::Store::MainStoreReader& reader,
                                 const VL::DBAdapter::Entities::SettingsEntity& row, std::int64_t third,
                                 std::int64_t lastLogonTime);
    // The committed-policy count of the user's context; -1 without one.
    static std::int64_t getPolicyUpdateCount(const VL::DBAdapter::Entities::SettingsEntity& row);

    // Empties the five lists, then posts the one-file inventory message for `hash` (40
    // hexadecimal digits) to the user's virtual-inventory URL, with connection and transfer
    // time-outs of `timeoutSeconds` each. True only when the server
    // answered 200 for the user's current policy and the answer was read; false without a
    // request for an empty identity, a malformed hash, an identity without a Settings row
    // (UserSID or UserUUID) or an empty URL.
    static bool sendVirtualInventory(
        const VL::Store::MainStoreReader& reader, const std::wstring& user, const std::wstring& hash,
        std::vector<std::shared_ptr<VL::DBAdapter::Entities::PolicyRulesEntity>>& rules,
        std::vector<std::shared_ptr<VL::DBAdapter::Entities::ListsEntity>>& lists,
        std::vector<std::shared_ptr<VL::DBAdapter::Entities::CertificateListsEntity>>& certificateLists,
        std::vector<std::shared_ptr<VL::DBAdapter::Entities::HashListsEntity>>& hashLists,
        std::vector<std::shared_ptr<VL::DBAdapter::Entities::PathListsEntity>>& pathLists,
        std::int32_t timeoutSeconds = 5);

    // Reads a one-file answer into the lists without storing it; false for an answer that
    // cannot be read or that names a policy other than `policyUuid`.
    static bool parseVirtualPolicy(
        const VL::DBAdapter::Entities::SettingsEntity& row, const std::wstring& policyUuid,
        VL::Transfer::TransferRequest& request,
        std::vector<std::shared_ptr<VL::DBAdapter::Entities::PolicyRulesEntity>>& rules,
        std::vector<std::shared_ptr<VL::DBAdapter::Entities::ListsEntity>>& lists,
        std::vector<std::shared_ptr<VL::DBAdapter::Entities::CertificateListsEntity>>& certificateLists,
        std::vector<std::shared_ptr<VL::DBAdapter::Entities::HashListsEntity>>& hashLists,
        std::vector<std::shared_ptr<VL::DBAdapter::Entities::PathListsEntity>>& pathLists);
};

}  // namespace VL::Updater
