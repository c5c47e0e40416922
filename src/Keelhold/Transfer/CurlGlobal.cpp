#include "Keelhold/Transfer/CurlGlobal.h"

#include <curl/curl.h>

namespace VL::Transfer::TransferImpl {

bool ensureCurlGlobal()
{
    // A function-local static is initialised once, the other threads wait for it.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

}  // namespace VL::Transfer::TransferImpl
