#include "Keelhold/Transfer/ApiUrls.h"

#include "VlAgentCommon/Registry/RegistrySettings.h"

namespace VL::Transfer {

std::wstring buildApiBaseUrl()
{
    const std::wstring host = getServerHost();
    if (host.empty()) {
        return {};
    }
    return host + L"/vlserver/level-0/mime-api/";
}

}  // namespace VL::Transfer
