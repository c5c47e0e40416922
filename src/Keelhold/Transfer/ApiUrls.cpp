/*
 * Appends the fixed API path, which brings its own leading slash, to the configured server host.
 */
#include "Keelhold/Transfer/ApiUrls.h"

#include "VlAgentCommon/Registry/RegistrySettings.h"

namespace VL::Transfer {

namespace {
constexpr const wchar_t* ApiPath = L"/vlserver/level-0/mime-api/";
}

std::wstring buildApiBaseUrl()
{
    const std::wstring host = getServerHost();
    return host.empty() ? std::wstring() : host + ApiPath;
}

}  // namespace VL::Transfer
