/*
 * Composes the message once at construction, so what() only returns a stored string.
 */
#include "Keelhold/Transfer/CurlException.h"

#include <curl/curl.h>

namespace VL::Transfer::TransferImpl {

CurlException::CurlException(std::int32_t option, std::int32_t code)
    : CurlException(option, code, curl_easy_strerror(static_cast<CURLcode>(code)))
{
}

// _message reads _text and not the moved-from parameter, so _text must stay declared before it.
CurlException::CurlException(std::int32_t option, std::int32_t code, std::string text)
    : _option(option), _code(code), _text(std::move(text)),
      _message("CURL error [" + std::to_string(code) + "] for option [" + std::to_string(option) + "]: " + _text)
{
}

}  // namespace VL::Transfer::TransferImpl
