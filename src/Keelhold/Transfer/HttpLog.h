#pragma once
// The human-readable account of a server answer in the log: the status with the meaning it has
// for a reading (GET, HEAD) or a writing (PUT, POST) request, and the server's error-cause
// headers of a failed request.
#include "Keelhold/Transfer/HttpHeaders.h"

#include <string>

namespace VL::Transfer {

class HttpLog {
public:
    struct Description {
        std::string status;      // "200 OK", or the decimal code where there is no text
        std::string explanation; // "Unexpected response code." where there is none
    };

    // `receive`: the request read (GET, HEAD); otherwise it wrote (PUT, POST).
    static Description describeResponseCode(long code, bool receive);
    // INFO "- Server Response: <status>. <explanation>".
    static void logResponseCode(long code, bool receive);
    // One WARN line per non-empty cause header.
    static void logErrorCause(const VL::HttpHeaders& headers);
};

} // namespace VL::Transfer
