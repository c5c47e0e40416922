/*
 * Shared building blocks for one exchange with the server. rowWithUrl finds the user's Settings
 * row and address, prepare copies that address and the exchange's settings into a request,
 * writeClientInfo fills the request body, and run adds the proxy and performs the transfer. run
 * picks its direction from request.method, so prepare has to come before it. resolveHashListIds
 * stands apart: it links hash entries to the stored lists they belong to.
 */
#include "Keelhold/Updater/UpdaterSteps.h"

#include "Keelhold/MIME/MimeWriter.h"
#include "Keelhold/Transfer/ProxySelector.h"
#include "Keelhold/Transfer/ServerUrls.h"
#include "Keelhold/Transfer/Transfer.h"
#include "Keelhold/UserContextManager/UserContextManager.h"
#include "Keelhold/UserContextManager/UserSettingsHelper.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

namespace VL::Updater::Steps {

std::shared_ptr<VL::DBAdapter::Entities::SettingsEntity> rowWithUrl(const VL::Store::MainStoreReader& reader,
                                                                   const std::wstring& user, UrlBuilder build,
                                                                   std::wstring& url)
{
    // Cleared before any early return, so a reused string never keeps the address of an earlier
    // user when nullptr comes back.
    url.clear();
    if (user.empty()) {
        return nullptr;
    }
    auto row = reader.selectSettingsEntityByUUIDOrSID(user);
    if (!row) {
        return nullptr;
    }
    url = build(*row);
    return url.empty() ? nullptr : row;
}

VL::UserContextManager::UserContext* contextOf(const VL::DBAdapter::Entities::SettingsEntity& row)
{
    // The source of contexts may be absent; a null result here is passed on, and
    // getLastLogonTimeFromToken answers -1 for it.
    VL::UserContextManager::UserContextManager* manager = VL::Transfer::userContextSource();
    return manager == nullptr ? nullptr : manager->getUserContext(row.UserSID);
}

bool writeClientInfo(const VL::Store::MainStoreReader& reader, const VL::DBAdapter::Entities::SettingsEntity& row,
                     const ClientInfo& info, VL::Transfer::TransferRequest& request, std::int64_t& lastLogonTime)
{
    VL::MIME::MimeWriter writer;
    // Set before anything is written, so the caller gets this value even when a later step fails.
    // The same value goes into the message, which keeps what is sent and what the caller records
    // equal.
    lastLogonTime = VL::UserContextManager::UserSettingsHelper::getLastLogonTime(row, contextOf(row));
    bool written = writer.writeMessageHeader() &&
                   writer.setMimeClientInfo(reader, row.UserUUID, lastLogonTime, info.stateOverride);
    // The inventory part needs both readers; with only one of them set, the message goes out
    // without it.
    if (written && info.scan != nullptr && info.monitor != nullptr) {
        written = writer.setMimeInventoryInfo(*info.scan, *info.monitor, info.inventoryTime);
        // The one body that grows with the machine: past its memory part it goes to the disk
        // that already holds the scan store, not to a temporary folder that may be memory.
        const std::string scanFile = toUtf8(info.scan->store().dbFilePath());
        // The folder has to be known before finalize below writes the body. A store at
        // /data/scan/s.db gives /data/scan.
        request.requestBody.setSpoolFolder(std::filesystem::path(scanFile).parent_path());
    }
    if (!written) {
        // The failure path also finalizes the writer, but with no body to fill, so
        // request.requestBody receives nothing from it.
        writer.finalize(nullptr, row.UserUUID, false);
        return false;
    }
    return writer.finalize(&request.requestBody, row.UserUUID, true);
}

void prepare(VL::Transfer::TransferRequest& request, const std::wstring& url,
             const VL::DBAdapter::Entities::SettingsEntity& row, const Exchange& exchange)
{
    request.url = VL::Transfer::narrowUrl(url);
    request.method = exchange.method;
    request.connectTimeout = exchange.connectTimeout;
    request.timeout = exchange.timeout;
    request.redirectLimit = exchange.redirectLimit;
    // Without validators both fields keep whatever the request already held; they are not cleared
    // here.
    if (exchange.validators) {
        request.ifModifiedSince = toNarrow(row.HttpLastModified);
        request.ifNoneMatch = toNarrow(row.HttpETag);
    }
}

void run(VL::Transfer::TransferRequest& request)
{
    // The proxy is read at the moment of each run rather than in prepare. With no active selector
    // the request keeps the proxy fields it came with.
    if (VL::Transfer::ProxySelector* selector = VL::Transfer::activeProxySelector()) {
        selector->getProxySettings(request.proxy, request.proxyCredentials);
    }
    VL::Transfer::Transfer transfer;
    if (request.method == VL::Transfer::MethodPut || request.method == VL::Transfer::MethodPost) {
        transfer.send(request);
    } else {
        transfer.receive(request);
    }
}

bool resolveHashListIds(std::vector<std::shared_ptr<VL::DBAdapter::Entities::HashListsEntity>>& hashes,
                        const std::vector<std::int64_t>& listIds, const std::wstring& user)
{
    // The count is made signed so that a negative ListID compares as negative instead of turning
    // into a huge unsigned number.
    const auto lists = static_cast<std::int64_t>(listIds.size());
    for (const auto& hash : hashes) {
        // With listIds {41, 57}, ListID 1 becomes 57, while 2 and -1 are refused. Entries ahead of
        // a refused one already hold row ids, so after false the vector is to be dropped. Call
        // this once per vector, since a second pass would take row ids for positions.
        if (hash->ListID < 0 || hash->ListID >= lists) {
            VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::HTTP,
                   L"A hash entry names list %lld of %lld lists. The new policy for user '%s' is refused.",
                   hash->ListID, lists, user);
            return false;
        }
        hash->ListID = listIds[static_cast<std::size_t>(hash->ListID)];
    }
    return true;
}

}  // namespace VL::Updater::Steps
