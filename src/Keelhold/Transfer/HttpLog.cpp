/*
 * Turns a status code and the request direction into log text. statusText() and explanationText()
 * each return a literal or null, describeResponseCode() fills in the nulls, and logResponseCode()
 * writes the result. The two switches list the same codes with the same nulls, so a code has both
 * texts or neither; a new code has to go into both to keep that. logErrorCause() is independent of
 * them and reads the parsed response headers.
 */
#include "Keelhold/Transfer/HttpLog.h"

#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::Transfer {

namespace {

// Null means that the code has no text for this kind of request: 201 gives "201 Created" for a
// write and null for a read, 304 the reverse. The pointers refer to string literals, so the caller
// must not free them.
const char* statusText(long code, bool receive)
{
    switch (code) {
    case 200: return "200 OK";
    case 201: return receive ? nullptr : "201 Created";
    case 204: return receive ? nullptr : "204 No Content";
    case 301:
    // 308 shares the text of 301, and 307 below that of 302, so the logged number is that of the
    // group and not always the one received.
    case 308: return "301 Moved Permanently";
    case 302:
    case 307: return "302 Temporary Redirect";
    case 304: return receive ? "304 Not Modified" : nullptr;
    case 400: return receive ? nullptr : "400 Bad Request";
    case 403: return receive ? nullptr : "403 Forbidden";
    case 404: return "404 Not Found";
    case 405: return receive ? nullptr : "405 Method Not Allowed";
    case 406: return "406 Not Accepted";
    case 500: return "500 Server Error";
    case 503: return "503 Unavailable";
    case 504: return "504 Gateway Timeout";
    case 507: return receive ? nullptr : "507 Insuf.Storage";
    default: return nullptr;
    }
}

// Takes the same `receive` as statusText() and returns null in the same cases. Where the meaning
// depends on the direction, as for 503, there are two texts; the four redirect codes share one.
const char* explanationText(long code, bool receive)
{
    switch (code) {
    case 200:
        return "Is returned if the response contains a valid downstream message for the requester.";
    case 201:
        return receive ? nullptr
                       : "Is returned only for PUT if the requester was not known by the server and is now "
                         "registered.";
    case 204:
        return receive ? nullptr : "Is returned when there was no state change.";
    case 301:
    case 302:
    case 307:
    case 308:
        return "Is returned if the agent tries to access the server in a way that is disallowed based on "
               "server settings OR the policy that is applied to the agent. Redirects can be temporary "
               "(302) or permanent (301) and they should be interpreted in this way in the agent.";
    case 304:
        return receive ? "Is returned when no modifications exist for the agent since the given date OR "
                         "when the the soft limit of concurrent requests is exceeded."
                       : nullptr;
    case 400:
        return receive ? nullptr
                       : "Is returned if the requester sends invalid formatted data to the server that "
                         "cannot be decoded.";
    case 403:
        return receive ? nullptr
                       : "Is returned if the requester (identified by m-id and u-id) is already known by "
                         "the server and sends a registration request with state 'NeverConnected'.";
    case 404:
        return "Is returned if the requester (identified by m-id and u-id) is not known by the server.";
    case 405:
        return receive ? nullptr
                       : "Is returned if PUT is used for anything else than registering a client and when "
                         "POST is used inplace of PUT.";
    case 406:
        return "Is returned if the requester is known by the server but is not activated for application "
               "control.";
    case 500:
        return "Is returned when the server cannot handle a request due to internal errors like corrupted "
               "storage, internal timeouts or implementation bugs causing unexpected behaviour in the "
               "server code.";
    case 503:
        return receive ? "Is returned if the hard limit of concurrent requests is exceeded or when "
                         "If-Modified-Since was not specified and the soft limit of concurrent requests is "
                         "exceeded."
                       : "Is returned if the hard limit of concurrent requests is exceeded. Soft limits are "
                         "not applied to this request method.";
    case 504:
        return receive ? "Is not returned by VLSERVER but may be replied by reverse proxy servers (e.g. load "
                         "balancers) when they cannot reach their upstream server (which is VLSERVER in that "
                         "case)."
                       : "Is not returned by VLSERVER itself but may be replied by reverse proxy servers "
                         "(e.g. load balancers) when they cannot reach their upstream server (which is "
                         "VLSERVER in that case).";
    case 507:
        return receive ? nullptr
                       : "Is returned if the remaining storage capacity within the \"resource\" path is "
                         "getting less than the configured offset of minimum required storage capacity for "
                         "PUTs.";
    default:
        return nullptr;
    }
}

} // namespace

HttpLog::Description HttpLog::describeResponseCode(long code, bool receive)
{
    const char* status = statusText(code, receive);
    const char* explanation = explanationText(code, receive);
    // The null checks are needed because constructing a std::string from a null pointer is
    // undefined. For code 304 and a writing request both lookups are null, which gives "304" and
    // "Unexpected response code.".
    return Description{status ? std::string(status) : std::to_string(code),
                       explanation ? std::string(explanation) : std::string("Unexpected response code.")};
}

void HttpLog::logResponseCode(long code, bool receive)
{
    // The status carries no full stop, the format adds it: 200 is logged as "200 OK. Is returned
    // if ...".
    const Description description = describeResponseCode(code, receive);
    VL_LOG(VL::Enums::LogLevel::INFO, LogCategory::HTTP, L"- Server Response: %S. %S", description.status,
           description.explanation);
}

void HttpLog::logErrorCause(const VL::HttpHeaders& headers)
{
    // The list fixes the order of the log lines, whatever order the server sent. Several cause
    // headers can be present, so the loop does not stop at the first.
    for (const char* name : {"X-Cause-Message", "X-Cause", "X-Cause-Error-Code", "X-Limit"}) {
        const std::string value = headers.getValue(name);
        // parseHeaders() stores no empty values, so an empty string here means that the header is
        // absent.
        if (!value.empty())
            VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::HTTP, L"Info from the server about the error> %S: %S",
                   name, value);
    }
}

} // namespace VL::Transfer
