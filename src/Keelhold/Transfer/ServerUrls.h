#pragma once
// Addresses of the management server's API: the base from the agent's registry settings and
// the per-user addresses of every server operation, built from one user's Settings row. All
// builders are pure apart from the registry read and the user-context lookup; none touches the
// network. Wide strings in and out; narrowUrl gives the bytes the transfer sends.
#include <string>

#include "VlAgentCommon/DBAdapter/Entities/SettingsEntity.h"

namespace VL::UserContextManager {
class UserContextManager;
}

namespace VL::Transfer {

using VL::DBAdapter::Entities::SettingsEntity;

// The mime API's base: the registry value "ServerHost" followed by the fixed API path;
// empty when "ServerHost" is empty.
std::wstring buildApiBaseUrl();
// The API base + two all-zero UUIDs, without the inactive marker; empty with the base.
std::wstring buildConnectivityUrl();

// The row's ServerHost, one "/" (unless it ends with one), MachineUUID, "/", UserUUID. The
// caller checks the columns.
std::wstring buildUserUrl(const SettingsEntity& row);

// Each of these is empty when the row's ServerHost, MachineUUID or UserUUID is empty, and
// carries the inactive marker.
std::wstring buildRegistrationUrl(const SettingsEntity& row);       // user URL + "/client"
std::wstring buildUserResourceUrl(const SettingsEntity& row);       // user URL
std::wstring buildClientInfoUrl(const SettingsEntity& row);         // as buildUserResourceUrl
std::wstring buildReportsUrl(const SettingsEntity& row);            // user URL + "/reports"
std::wstring buildVirtualInventoryUrl(const SettingsEntity& row);   // user URL + "/inventory/virtual?..."
// PrimaryServerEndpointURI, "/" unless it ends with one, MachineUUID, "/", UserUUID, "/client";
// empty also when PrimaryServerEndpointURI is empty.
std::wstring buildReRegistrationUrl(const SettingsEntity& row);

// `url` + ("?" or "&") + "active=false" when the user of the row's UserSID has no context or is
// neither logged on nor running a process; else `url` unchanged.
std::wstring appendInactiveFlag(const SettingsEntity& row, const std::wstring& url);

// The URL as UTF-8 bytes.
std::string narrowUrl(const std::wstring& url);

// The user contexts appendInactiveFlag reads; the service registers its manager here and removes
// it (nullptr) before the manager goes. With none, every user counts as inactive.
void setUserContextSource(VL::UserContextManager::UserContextManager* manager);
// The registered manager (the proxy search reads its users' tokens); nullptr when none.
VL::UserContextManager::UserContextManager* userContextSource();

}  // namespace VL::Transfer
