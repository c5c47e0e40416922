#pragma once
// Addresses of the management server's API, built from the agent's registry settings.
#include <string>

namespace VL::Transfer {

// The mime API's base: the registry value "ServerHost" followed by the fixed API path;
// empty when "ServerHost" is empty.
std::wstring buildApiBaseUrl();

}  // namespace VL::Transfer
