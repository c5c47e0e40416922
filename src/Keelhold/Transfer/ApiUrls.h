#pragma once
// The server's API base address, from the agent's registry settings.
#include <string>

namespace VL::Transfer {

// "ServerHost" followed by "/vlserver/level-0/mime-api/"; empty when "ServerHost" is empty.
std::wstring buildApiBaseUrl();

}  // namespace VL::Transfer
