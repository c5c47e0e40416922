/*
 * Joins server addresses from two sources: the registry host for the API base and the connectivity
 * check, and a user's Settings row for everything else. The row-based builders return an empty
 * string rather than a partial address when a needed column is missing, so callers must test for
 * empty. Apart from buildUserUrl they finish through appendInactiveFlag, which looks the user up
 * in the registered context manager.
 */
#include "Keelhold/Transfer/ServerUrls.h"

#include "Keelhold/UserContextManager/UserContextManager.h"
#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"

#include <atomic>

namespace VL::Transfer {

namespace {

// Starts and ends with "/", so the host goes directly before it and the identities directly after
// it.
constexpr const wchar_t* ApiPath = L"/vlserver/level-0/mime-api/";
constexpr const wchar_t* ZeroIdentities =
    L"00000000-0000-0000-0000-000000000000/00000000-0000-0000-0000-000000000000";

// The atomic lets registration and lookups run on different threads. It does not keep the manager
// alive; whoever registers it must clear it first.
std::atomic<VL::UserContextManager::UserContextManager*> g_userContexts{nullptr};

bool endsWithSlash(const std::wstring& text) { return !text.empty() && text.back() == L'/'; }

bool hasUserColumns(const SettingsEntity& row)
{
    return !row.ServerHost.empty() && !row.MachineUUID.empty() && !row.UserUUID.empty();
}

// The user URL + `suffix` + the marker, or "" when a column is missing.
std::wstring userAddress(const SettingsEntity& row, const wchar_t* suffix)
{
    if (!hasUserColumns(row)) {
        return {};
    }
    // The marker goes on last because it has to see whether the suffix already opened a query.
    return appendInactiveFlag(row, buildUserUrl(row) + suffix);
}

}  // namespace

std::wstring buildApiBaseUrl()
{
    const std::wstring host = getServerHost();
    return host.empty() ? std::wstring() : host + ApiPath;
}

std::wstring buildConnectivityUrl()
{
    const std::wstring base = buildApiBaseUrl();
    return base.empty() ? std::wstring() : base + ZeroIdentities;
}

std::wstring buildUserUrl(const SettingsEntity& row)
{
    std::wstring url = row.ServerHost;
    if (!endsWithSlash(url)) {
        url += L'/';
    }
    return url + row.MachineUUID + L'/' + row.UserUUID;
}

std::wstring buildRegistrationUrl(const SettingsEntity& row) { return userAddress(row, L"/client"); }

std::wstring buildUserResourceUrl(const SettingsEntity& row) { return userAddress(row, L""); }

std::wstring buildClientInfoUrl(const SettingsEntity& row) { return buildUserResourceUrl(row); }

std::wstring buildReportsUrl(const SettingsEntity& row) { return userAddress(row, L"/reports"); }

std::wstring buildVirtualInventoryUrl(const SettingsEntity& row)
{
    return userAddress(row, L"/inventory/virtual?noUnrelatedRules=true");
}

std::wstring buildReRegistrationUrl(const SettingsEntity& row)
{
    // ServerHost must be filled as well, although the address is built on the endpoint instead.
    if (!hasUserColumns(row) || row.PrimaryServerEndpointURI.empty()) {
        return {};
    }
    // The endpoint comes from the server's header, with or without a closing "/"; without one
    // the machine UUID would run into the endpoint's last path segment.
    std::wstring url = row.PrimaryServerEndpointURI;
    if (!endsWithSlash(url)) {
        url += L'/';
    }
    return appendInactiveFlag(row, url + row.MachineUUID + L'/' + row.UserUUID + L"/client");
}

std::wstring appendInactiveFlag(const SettingsEntity& row, const std::wstring& url)
{
    VL::UserContextManager::UserContextManager* manager = g_userContexts.load();
    // No manager and no context for the SID both end as a null context, and so as inactive.
    const VL::UserContextManager::UserContext* context =
        manager == nullptr ? nullptr : manager->getUserContext(row.UserSID);
    if (context != nullptr && (context->isActive() || context->isLoggedOn())) {
        return url;
    }
    // A second "?" would not start a new parameter, so an existing query is continued: the
    // inventory address ends in "?noUnrelatedRules=true&active=false".
    return url + (url.find(L'?') == std::wstring::npos ? L"?" : L"&") + L"active=false";
}

std::string narrowUrl(const std::wstring& url) { return VL::Platform::Text::toUtf8(url); }

void setUserContextSource(VL::UserContextManager::UserContextManager* manager) { g_userContexts.store(manager); }

VL::UserContextManager::UserContextManager* userContextSource() { return g_userContexts.load(); }

}  // namespace VL::Transfer
