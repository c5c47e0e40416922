#pragma once
// The one-file question to the management server: for a file that is neither trusted nor in
// the inventory, the server's rules and lists for that one file. Runs on the process-evaluation
// workers while a program start waits for its verdict, so it uses short time-outs, follows no
// redirect, writes no debug copy and stores nothing.
#include <memory>
#include <string>
#include <vector>

#include "Keelhold/Transfer/TransferRequest.h"
#include "VlAgentCommon/Store/StoreReader.h"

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
    // Empties the five lists, then posts the one-file inventory message for `hash` (40
    // hexadecimal digits) to the user's virtual-inventory URL. True only when the server
    // answered 200 for the user's current policy and the answer was read; false without a
    // request for an empty identity, a malformed hash, an identity without a Settings row
    // (UserSID or UserUUID) or an empty URL.
    static bool sendVirtualInventory(
        const VL::Store::MainStoreReader& reader, const std::wstring& user, const std::wstring& hash,
        std::vector<std::shared_ptr<VL::DBAdapter::Entities::PolicyRulesEntity>>& rules,
        std::vector<std::shared_ptr<VL::DBAdapter::Entities::ListsEntity>>& lists,
        std::vector<std::shared_ptr<VL::DBAdapter::Entities::CertificateListsEntity>>& certificateLists,
        std::vector<std::shared_ptr<VL::DBAdapter::Entities::HashListsEntity>>& hashLists,
        std::vector<std::shared_ptr<VL::DBAdapter::Entities::PathListsEntity>>& pathLists);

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
