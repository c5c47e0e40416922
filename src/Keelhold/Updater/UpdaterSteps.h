#pragma once
// The steps the server operations share: the client-information message, the request's
// settings, the proxy copy and the user's context. Internal to the Updater.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Keelhold/Transfer/TransferRequest.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Store/StoreReader.h"

namespace VL::UserContextManager {
class UserContext;
}

namespace VL::Updater::Steps {

// What the client-information body of one exchange carries besides the user.
struct ClientInfo {
    VL::Enums::ClientState stateOverride = VL::Enums::ClientState::Undefined;
    // The inventory part, for the inventory upload only.
    const VL::Store::ScanStoreReader* scan = nullptr;
    const VL::Store::MonitorStoreReader* monitor = nullptr;
    std::int64_t inventoryTime = 0;
};

// The common start of every operation: the user's Settings row and the URL `build` makes of
// it; nullptr for an empty user, a user without a row or a row that gives no URL.
using UrlBuilder = std::wstring (*)(const VL::DBAdapter::Entities::SettingsEntity&);
std::shared_ptr<VL::DBAdapter::Entities::SettingsEntity> rowWithUrl(const VL::Store::MainStoreReader& reader,
                                                                   const std::wstring& user, UrlBuilder build,
                                                                   std::wstring& url);

// The registered context of the row's user; nullptr without one.
VL::UserContextManager::UserContext* contextOf(const VL::DBAdapter::Entities::SettingsEntity& row);

// Writes the client-information message (and the inventory part when asked) into the request
// body, with the debug copy; `lastLogonTime` gets the logon time the message carries. False,
// with the body left empty, when a step fails.
bool writeClientInfo(const VL::Store::MainStoreReader& reader, const VL::DBAdapter::Entities::SettingsEntity& row,
                     const ClientInfo& info, VL::Transfer::TransferRequest& request, std::int64_t& lastLogonTime);

struct Exchange {
    std::int32_t method;
    std::int32_t connectTimeout;
    std::int32_t timeout;
    std::int32_t redirectLimit;
    bool validators;  // the row's HttpLastModified and HttpETag go with the request
};

// Fills the request as `exchange` says (URL, method, time-outs, redirects, validators).
void prepare(VL::Transfer::TransferRequest& request, const std::wstring& url,
             const VL::DBAdapter::Entities::SettingsEntity& row, const Exchange& exchange);
// Copies the current proxy settings and runs the exchange (send for PUT and POST, receive
// otherwise).
void run(VL::Transfer::TransferRequest& request);

// A hash entry names its list by its 0-based position in the message; the stored list's row id
// (`listIds`, by position) replaces it. False, logged, when an entry names a position outside
// the message's lists: the policy is then refused as a whole.
bool resolveHashListIds(std::vector<std::shared_ptr<VL::DBAdapter::Entities::HashListsEntity>>& hashes,
                        const std::vector<std::int64_t>& listIds, const std::wstring& user);

}  // namespace VL::Updater::Steps
