#pragma once
// The one-file question to the management server: for a file that is neither trusted nor in
// the inventory, the server's rules and lists for that one file. This holds every step that
// decides whether a request is made at all; the exchange itself (message, HTTP, answer
// parsing) is the server exchange's and reaches here through VirtualInventoryExchange. While
// none is registered no request is made and the question gives false with a WARN line.
#include <memory>
#include <string>
#include <vector>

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

// Filled by the server exchange: posts the one-file inventory message for `hash` to `url`
// (5-second time-outs, no redirects) and reads a 200 answer into `out` (empty on entry),
// refusing an answer for a policy other than the row's PolicyUUID. True only when the server
// answered 200 and the answer was read.
class VirtualInventoryExchange {
public:
    virtual ~VirtualInventoryExchange() = default;
    virtual bool exchange(const VL::DBAdapter::Entities::SettingsEntity& row, const std::wstring& url,
                          const std::wstring& hash, VirtualPolicy& out) = 0;
};

// Process-wide; nullptr removes it. The object must outlive every question asked meanwhile.
void setVirtualInventoryExchange(VirtualInventoryExchange* exchange);

class Updater {
public:
    // Empties the five lists; false without a request for an empty identity, a hash that is not
    // 40 hexadecimal digits, an identity without a Settings row (UserSID or UserUUID) or an
    // empty virtual-inventory URL (VL::Transfer::buildVirtualInventoryUrl of the row).
    static bool sendVirtualInventory(
        const VL::Store::MainStoreReader& reader, const std::wstring& user, const std::wstring& hash,
        std::vector<std::shared_ptr<VL::DBAdapter::Entities::PolicyRulesEntity>>& rules,
        std::vector<std::shared_ptr<VL::DBAdapter::Entities::ListsEntity>>& lists,
        std::vector<std::shared_ptr<VL::DBAdapter::Entities::CertificateListsEntity>>& certificateLists,
        std::vector<std::shared_ptr<VL::DBAdapter::Entities::HashListsEntity>>& hashLists,
        std::vector<std::shared_ptr<VL::DBAdapter::Entities::PathListsEntity>>& pathLists);
};

}  // namespace VL::Updater
