#include "Keelhold/Updater/Updater.h"

#include "Keelhold/Transfer/ServerUrls.h"
#include "VlAgentCommon/Logger/Logger.h"

#include <atomic>

namespace VL::Updater {

namespace {

using VL::Enums::LogLevel;

std::atomic<VirtualInventoryExchange*> g_exchange{nullptr};

bool isSha1Text(const std::wstring& hash)
{
    if (hash.size() != 40) {
        return false;
    }
    for (wchar_t c : hash) {
        const bool hex = (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
        if (!hex) {
            return false;
        }
    }
    return true;
}

}  // namespace

void VirtualPolicy::clear()
{
    rules.clear();
    lists.clear();
    certificateLists.clear();
    hashLists.clear();
    pathLists.clear();
}

void setVirtualInventoryExchange(VirtualInventoryExchange* exchange) { g_exchange.store(exchange); }

bool Updater::sendVirtualInventory(
    const VL::Store::MainStoreReader& reader, const std::wstring& user, const std::wstring& hash,
    std::vector<std::shared_ptr<VL::DBAdapter::Entities::PolicyRulesEntity>>& rules,
    std::vector<std::shared_ptr<VL::DBAdapter::Entities::ListsEntity>>& lists,
    std::vector<std::shared_ptr<VL::DBAdapter::Entities::CertificateListsEntity>>& certificateLists,
    std::vector<std::shared_ptr<VL::DBAdapter::Entities::HashListsEntity>>& hashLists,
    std::vector<std::shared_ptr<VL::DBAdapter::Entities::PathListsEntity>>& pathLists)
{
    rules.clear();
    lists.clear();
    certificateLists.clear();
    hashLists.clear();
    pathLists.clear();
    if (user.empty() || !isSha1Text(hash)) {
        return false;
    }
    const auto row = reader.selectSettingsEntityByUUIDOrSID(user);
    if (!row) {
        return false;
    }
    const std::wstring url = VL::Transfer::buildVirtualInventoryUrl(*row);
    if (url.empty()) {
        return false;
    }
    VirtualInventoryExchange* exchange = g_exchange.load();
    if (exchange == nullptr) {
        VL_LOG(LogLevel::WARN, LogCategory::HTTP,
               L"No server exchange is available: the one-file question for user \"%s\" to url \"%s\" was not sent.",
               row->UserName, url);
        return false;
    }
    VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"Trying to send virtual inventory for user \"%s\" to url \"%S\".",
           row->UserName, url);
    VirtualPolicy answer;
    if (!exchange->exchange(*row, url, hash, answer)) {
        return false;
    }
    VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"Successfully got a virtual policy for user '%s'.", user);
    rules = std::move(answer.rules);
    lists = std::move(answer.lists);
    certificateLists = std::move(answer.certificateLists);
    hashLists = std::move(answer.hashLists);
    pathLists = std::move(answer.pathLists);
    return true;
}

}  // namespace VL::Updater
