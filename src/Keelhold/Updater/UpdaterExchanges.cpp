// The policy-capable exchanges (inventory, policy poll, client information), the reachability
// check and the per-user context they keep.
#include "Keelhold/Transfer/Response.h"
#include "Keelhold/Transfer/ServerUrls.h"
#include "Keelhold/Updater/Updater.h"
#include "Keelhold/Updater/UpdaterSteps.h"
#include "Keelhold/UserContextManager/UserContextManager.h"
#include "Platform/Clock/Clock.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::Updater {

namespace {

using VL::DBAdapter::Entities::SettingsEntity;
using VL::Enums::LogLevel;
using VL::Transfer::TransferRequest;

// The method matters beyond the transfer: applyAnswerWithoutPolicy accepts 204 for a POST and 304
// for the others.
constexpr Steps::Exchange InventoryExchange{VL::Transfer::MethodPost, 15, 120, 1, true};
constexpr Steps::Exchange ClientInfoExchange{VL::Transfer::MethodPost, 15, 120, 3, true};
constexpr Steps::Exchange PolicyExchange{VL::Transfer::MethodGet, 15, 120, 5, true};
constexpr Steps::Exchange PingExchange{VL::Transfer::MethodHead, 10, 10, 5, false};

std::int64_t now() { return VL::Platform::Clock::current().nowSeconds(); }

// The client-information upload, with the inventory when `info` names the scan stores.
bool postClientInfo(const VL::Store::MainStoreReader& reader, const std::wstring& user, const Steps::ClientInfo& info,
                    bool& policyReceived)
{
    policyReceived = false;
    // The scan pointer alone selects the inventory variant: the URL, the exchange settings, the
    // log text and whether a report time is recorded all follow from it.
    const bool withInventory = info.scan != nullptr;
    // The upload's start is what the server's acceptance of the inventory stands for.
    const std::int64_t started = now();
    std::wstring url;
    const Steps::UrlBuilder build = withInventory ? &VL::Transfer::buildUserResourceUrl : &VL::Transfer::buildClientInfoUrl;
    const auto row = Steps::rowWithUrl(reader, user, build, url);
    if (!row) {
        return false;
    }
    TransferRequest request;
    std::int64_t lastLogonTime = -1;
    if (!Steps::writeClientInfo(reader, *row, info, request, lastLogonTime)) {
        return false;
    }
    Steps::prepare(request, url, *row, withInventory ? InventoryExchange : ClientInfoExchange);
    if (withInventory) {
        VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"Trying to send inventory for user \"%s\" to url \"%S\".",
               row->UserName, request.url);
    } else {
        VL_LOG(LogLevel::INFO, LogCategory::HTTP,
               L"Trying to send client information and get policy for user \"%s\" to url \"%S\".", row->UserName,
               request.url);
    }
    Steps::run(request);
    // Only an accepted upload (200 or 204) updates the state kept in the user's context. This
    // comes before handleResponse, so the count is read before a policy in this same answer can
    // raise it, and the state stays stored even if applying the answer fails.
    if (request.responseCode == 200 || request.responseCode == 204) {
        Updater::storeClientState(reader, *row, Updater::getPolicyUpdateCount(*row), lastLogonTime);
    }
    // Zero stands for "no inventory sent"; the handlers record a report time only when it is above
    // zero.
    return Updater::handleResponse(user, withInventory ? started : 0, *row, request, policyReceived);
}

// Applies an answer that carries no policy; true when it is the one the method allows.
bool applyAnswerWithoutPolicy(const std::wstring& user, std::int64_t inventoryTime, const SettingsEntity& before,
                              TransferRequest& request)
{
    const std::int32_t code = request.responseCode;
    bool updated = false;
    {
        // The row is read again inside the write because it may have changed during the exchange;
        // `before` still holds the state from ahead of it. The block ends the writer's life before
        // the answer is judged below.
        VL::Store::MainStoreWriter writer;
        const auto current = writer.uncommittedReader().selectSettingsEntityByUUIDOrSID(user);
        if (!current) {
            return false;
        }
        auto copy = VL::DBAdapter::Entities::makeSettingsEntityCopy(*current);
        // Only a 204 confirms the inventory here. After a 500, LastInventoryReport keeps its old
        // value although the row is still passed to updateSettings.
        if (code == 204 && inventoryTime > 0) {
            copy->LastInventoryReport = inventoryTime;
        }
        updated = VL::Transfer::Response::updateSettings(writer, std::move(copy), before, request);
    }
    const bool post = request.method == VL::Transfer::MethodPost;
    // 204 is the normal answer to an upload and 304 to a policy poll. Swapped, as with a 304 to a
    // POST, they count as unexpected and give false even when the row was updated.
    if ((code == 204 && post) || (code == 304 && !post)) {
        return updated;
    }
    VL::Transfer::Response::unexpectedResponse(request, 200);
    return false;
}

}  // namespace

bool Updater::sendInventory(const VL::Store::MainStoreReader& reader, const VL::Store::ScanStoreReader& scanReader,
                            const VL::Store::MonitorStoreReader& monitorReader, const std::wstring& user,
                            std::int64_t inventoryTime, bool& policyReceived)
{
    Steps::ClientInfo info;
    info.scan = &scanReader;
    info.monitor = &monitorReader;
    // This time travels to writeClientInfo. LastInventoryReport gets the start of the upload
    // instead, taken in postClientInfo.
    info.inventoryTime = inventoryTime;
    return postClientInfo(reader, user, info, policyReceived);
}

bool Updater::sendClientInfoAndReceivePolicy(const VL::Store::MainStoreReader& reader, const std::wstring& user,
                                             bool& policyReceived)
{
    // A default ClientInfo names no scan store, which leads postClientInfo down the
    // client-information path.
    return postClientInfo(reader, user, Steps::ClientInfo{}, policyReceived);
}

bool Updater::receivePolicy(const VL::Store::MainStoreReader& reader, const std::wstring& user, bool& policyReceived)
{
    policyReceived = false;
    std::wstring url;
    // The inventory upload, this poll and the reachability check share one URL builder; the method
    // in the Exchange tells them apart.
    const auto row = Steps::rowWithUrl(reader, user, &VL::Transfer::buildUserResourceUrl, url);
    if (!row) {
        return false;
    }
    TransferRequest request;
    Steps::prepare(request, url, *row, PolicyExchange);
    VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"Trying to get policy for user \"%s\" from url \"%S\".", row->UserName,
           request.url);
    Steps::run(request);
    return handleResponse(user, 0, *row, request, policyReceived);
}

bool Updater::pingServer(const VL::Store::MainStoreReader& reader, const std::wstring& user, bool& reachable)
{
    reachable = false;
    std::wstring url;
    const auto row = Steps::rowWithUrl(reader, user, &VL::Transfer::buildUserResourceUrl, url);
    if (!row) {
        return false;
    }
    TransferRequest request;
    Steps::prepare(request, url, *row, PingExchange);
    VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"Checking if the server for user \"%s\" is reachable on url \"%S\".",
           row->UserName, request.url);
    Steps::run(request);
    bool updated = false;
    {
        // Unlike handleResponse, this updates the row whatever the response code is, including
        // when no HTTP status arrived.
        VL::Store::MainStoreWriter writer;
        const auto current = writer.uncommittedReader().selectSettingsEntityByUUIDOrSID(user);
        if (!current) {
            return false;
        }
        updated = VL::Transfer::Response::updateSettings(
            writer, VL::DBAdapter::Entities::makeSettingsEntityCopy(*current), *row, request);
    }
    const std::int32_t code = request.responseCode;
    // The return value and `reachable` differ for a 406: the check counts as done, but the server
    // is not reported reachable. So 200 gives true and true, 406 returns true with `reachable`
    // false, and 500 gives false for both. A failed row update makes both false.
    const bool success = code >= 200 && code <= 299;
    reachable = updated && success;
    return updated && (success || code == 406);
}

bool Updater::handleResponse(const std::wstring& user, std::int64_t inventoryTime, const SettingsEntity& before,
                             TransferRequest& request, bool& policyReceived)
{
    policyReceived = false;
    const std::int32_t code = request.responseCode;
    // Without an HTTP status there is nothing to apply, so the row stays untouched.
    if (code <= 0) {
        VL::Transfer::Response::unexpectedResponse(request, 200);
        return false;
    }
    if (code != 200) {
        return applyAnswerWithoutPolicy(user, inventoryTime, before, request);
    }
    bool committed = false;
    {
        VL::Store::MainStoreWriter writer;
        // parsePolicy replaces rules, lists and settings inside this open write. Returning here
        // leaves the write without its commit, and the previous policy stays in force.
        if (!parsePolicy(writer, user, request)) {
            return false;
        }
        // This has to be the uncommitted reader: parsePolicy has just changed the row in this same
        // write. A copy of the committed row would put the old policy settings back over the new
        // ones.
        const auto current = writer.uncommittedReader().selectSettingsEntityByUUIDOrSID(user);
        if (!current) {
            return false;
        }
        auto copy = VL::DBAdapter::Entities::makeSettingsEntityCopy(*current);
        copy->LastPolicyUpdate = request.responseTime;
        if (inventoryTime > 0) {
            copy->LastInventoryReport = inventoryTime;
        }
        // The aggregation period restarts only when the policy or its reporting interval differs
        // from the row before the exchange. Receiving the same policy again keeps the running
        // period; an interval going from 3600 to 600 starts a new one.
        if (copy->PolicyUUID != before.PolicyUUID ||
            copy->MinimumReportingIntervalSeconds != before.MinimumReportingIntervalSeconds) {
            copy->EventsAggregationStart = now();
        }
        // The policy tables and the row share one write, so this single result decides for all of
        // them.
        committed = VL::Transfer::Response::updateSettings(writer, std::move(copy), before, request);
    }
    if (!committed) {
        VL_LOG(LogLevel::ERROR, LogCategory::HTTP,
               L"The new policy wasn't saved, because the Store couldn't commit the changes for user '%s'.", user);
        return false;
    }
    VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"Successfully commited a new policy for user '%s'.", user);
    // Set only after the commit, so a caller never sees true for a policy that was not saved. A
    // missing context manager is no error: the count is then not raised, but the policy still
    // counts as received.
    policyReceived = true;
    if (VL::UserContextManager::UserContextManager* manager = VL::Transfer::userContextSource()) {
        manager->incrementPolicyUpdates(before.UserSID);
    }
    return true;
}

// `third` is handed on unchanged to getLockdownState: uploads give the committed-policy count, a
// registration gives 0. Without a context manager the state is worked out and then dropped.
void Updater::storeClientState(const VL::Store::MainStoreReader& reader, const SettingsEntity& row, std::int64_t third,
                               std::int64_t lastLogonTime)
{
    VL::Transfer::Response::LockdownState state;
    VL::Transfer::Response::getLockdownState(state, reader, row, third);
    if (VL::UserContextManager::UserContextManager* manager = VL::Transfer::userContextSource()) {
        manager->setLockdownState(row.UserSID, state, lastLogonTime);
    }
}

// The -1 keeps "no context" apart from a context that has committed no policy yet, which can give
// 0.
std::int64_t Updater::getPolicyUpdateCount(const SettingsEntity& row)
{
    const VL::UserContextManager::UserContext* context = Steps::contextOf(row);
    return context == nullptr ? -1 : context->committedPolicyCount();
}

}  // namespace VL::Updater
