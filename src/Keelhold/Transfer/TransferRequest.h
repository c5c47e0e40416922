#pragma once
// One HTTP exchange with the management server: what the caller asks for and, after the
// exchange, what came back. Built by every server operation and by the proxy checks, performed
// by Transfer, applied by Response.
#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>

#include "Keelhold/Transfer/HttpHeaders.h"
#include "Keelhold/Transfer/RequestBody.h"

namespace VL::Transfer {

enum TransferMethod : std::int32_t { MethodGet = 0, MethodPut = 1, MethodPost = 2, MethodHead = 3 };

struct TransferRequest {
    std::string url;
    std::string proxy;             // scheme://host:port or host:port; empty: direct
    std::string proxyCredentials;  // user, or user ":" password
    RequestBody requestBody;  // gzip-compressed as it is written
    std::stringstream responseBody;  // gzip already decoded
    VL::HttpHeaders responseHeaders;
    std::int64_t responseTime = 0;
    std::string ifModifiedSince;
    std::string ifNoneMatch;
    std::string lastModified;
    std::string eTag;
    std::int32_t responseCode = 0;  // -1: no response
    std::string errorText;
    std::int32_t sslVerify = -1;  // negative: the registry value
    std::int32_t method = -1;     // TransferMethod; anything else sends a GET
    std::int32_t connectTimeout = 15;
    std::int32_t timeout = 120;
    bool timedOut = false;
    std::int32_t redirectLimit = 0;  // negative: nothing is performed
    // When set and raised, the exchange ends within a second with -1.
    const std::atomic<bool>* stop = nullptr;
};

}  // namespace VL::Transfer
