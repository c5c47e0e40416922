// Performing a prepared exchange: the perform, reading the answer into the request and
// following redirects.
#include "Keelhold/Transfer/Transfer.h"

#include "Keelhold/Transfer/HttpLog.h"
#include "Platform/Clock/Clock.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

#include <curl/curl.h>

namespace VL::Transfer {

using VL::Enums::LogLevel;

namespace {

// Other 3xx codes, such as 304, are final answers and go back to the caller.
bool isRedirect(std::int32_t code)
{
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Blank-only text has to return early: substr would throw for a start of npos. The empty result
// then fails isWebAddress, so a missing Location is never followed.
std::string trimmed(const std::string& text)
{
    const char* blanks = " \t\r\n\f\v";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// rfind with position 0 matches only at the very start. A relative Location such as "/login" does
// not pass, and the redirect answer itself is then returned.
bool isWebAddress(const std::string& location)
{
    return location.rfind("http://", 0) == 0 || location.rfind("https://", 0) == 0;
}

// str replaces the content but leaves the state bits. Without clear, a stream that was read to its
// end would refuse the next write.
void empty(std::stringstream& stream)
{
    stream.str({});
    stream.clear();
}

}  // namespace

// Performs one hop. On failure the curl code stays in _lastResult, from which commonResponse
// derives the error text and the timeout flag.
bool Transfer::execute()
{
    const CURLcode rc = curl_easy_perform(_handle);
    if (rc == CURLE_OK) {
        VL_LOG(LogLevel::DEBUG, LogCategory::HTTP, L"- Initiate curl execution successfully.");
        return true;
    }
    _lastResult = rc;
    VL_LOG(LogLevel::WARN, LogCategory::HTTP, L"- Connector curl error(%d): \"%S\"", static_cast<std::int32_t>(rc),
           std::string(curl_easy_strerror(rc)));
    // libcurl reports a refused write without saying why, so the sinks' own flags tell whether a
    // size limit was the cause.
    for (const TransferImpl::Sink* sink : {&_headerSink, &_bodySink}) {
        if (sink->overflowed) {
            VL_LOG(LogLevel::ERROR, LogCategory::HTTP,
                   L"- The server's answer passed the limit of %d bytes for its %S; the exchange is abandoned.",
                   static_cast<std::int32_t>(sink->limit), std::string(sink == &_bodySink ? "body" : "headers"));
        }
    }
    return false;
}

// Runs after each hop and overwrites the answer fields, so the request ends up describing the last
// hop performed.
std::int32_t Transfer::commonResponse(TransferRequest& request, bool performed, bool receive)
{
    if (!performed) {
        std::string text(_errorBuffer);
        // libcurl does not fill the error buffer for every failure; the general text for the code
        // stands in then.
        if (text.empty()) {
            text = curl_easy_strerror(static_cast<CURLcode>(_lastResult));
        }
        VL_LOG(LogLevel::ERROR, LogCategory::HTTP, L"- Connection setup fail. Error details: %S", text);
        request.responseCode = -1;
        request.errorText = text;
        request.timedOut = _lastResult == CURLE_OPERATION_TIMEDOUT;
        if (_bodySink.overflowed) {
            empty(request.responseBody);   // a part of an answer is no answer
        }
        return -1;
    }
    long code = 0;
    curl_easy_getinfo(_handle, CURLINFO_RESPONSE_CODE, &code);
    request.responseCode = static_cast<std::int32_t>(code);
    request.responseHeaders.clear();
    _headerBuffer.seekg(0);
    request.responseHeaders.parseHeaders(_headerBuffer);
    if (request.method != MethodHead) {
        HttpLog::logResponseCode(code, receive);
        request.responseHeaders.displayAllHeaders();
        // A 200 brings new validators. Another code below 400, such as 304, keeps the ones the
        // request was sent with, so the caller still holds values for its next conditional
        // request. From 400 up both fields stay as they were.
        if (code == 200) {
            request.lastModified = request.responseHeaders.getValue("Last-Modified");
            request.eTag = request.responseHeaders.getValue("ETag");
        } else if (code < 400) {
            request.lastModified = request.ifModifiedSince;
            request.eTag = request.ifNoneMatch;
        }
    }
    request.responseTime = VL::Platform::Clock::current().nowSeconds();
    return request.responseCode;
}

// Performs the exchange and follows redirects one hop at a time. A limit of 2 allows three
// performs: hops 0 and 1 may be followed, and hop 2 returns its code even if it is another
// redirect. A limit of 0 performs once. A failed hop yields -1, which is no redirect code, so it
// ends the loop too.
std::int32_t Transfer::executeWithRedirection(TransferRequest& request, bool receive)
{
    if (request.redirectLimit < 0) {
        return -1;
    }
    for (std::int32_t hop = 0;; ++hop) {
        const bool performed = execute();
        const std::int32_t code = commonResponse(request, performed, receive);
        const std::string endpoint = request.responseHeaders.getValue("X-Server-Endpoint-URI");
        // Must come before the general redirect test, which would otherwise follow this 301 as a
        // temporary one.
        if (code == 301 && !endpoint.empty()) {
            VL_LOG(LogLevel::INFO, LogCategory::HTTP,
                   L"- The server is forcing us to a new URI: \"%S\". We won't follow the redirect and will do "
                   L"re-registration soon.",
                   endpoint);
            return code;
        }
        if (!isRedirect(code)) {
            return code;
        }
        const std::string location = trimmed(request.responseHeaders.getValue("Location"));
        if (hop < request.redirectLimit) {
            if (!isWebAddress(location)) {
                VL_LOG(LogLevel::ERROR, LogCategory::HTTP,
                       L"- Unknown server/proxy redirects us with code %d to non-HTTP address: \"%S\". Ignore.", code,
                       location);
                return code;
            }
            prepareNextHop(request, location);
            VL_LOG(LogLevel::INFO, LogCategory::HTTP,
                   L"- Unknown server/proxy redirects us with code %d to \"%S\". We will do a temporary redirect.",
                   code, location);
        } else {
            VL_LOG(LogLevel::WARN, LogCategory::HTTP,
                   L"- The limit of %d redirects was reached, so we won't follow %d to \"%S\".", request.redirectLimit,
                   code, location);
        }
        if (hop + 1 > request.redirectLimit) {
            return code;
        }
    }
}

// Readies the same handle for another perform. Only the URL option changes here; the other options
// set on the handle stay in force.
void Transfer::prepareNextHop(TransferRequest& request, const std::string& location)
{
    setOption(CURLOPT_URL, location.c_str());
    // The next hop appends its headers to this buffer, so old ones left here would be parsed again
    // with the new answer.
    empty(_headerBuffer);
    _headerSink.restart();
    // The caller reads exactly one answer: the body of the hop that is not followed.
    empty(request.responseBody);
    _bodySink.restart();
    // The previous hop may have consumed the body. Without the rewind, sendData would find nothing
    // left and the next server would get an empty upload.
    if (request.method == MethodPut || request.method == MethodPost) {
        _upload.position = 0;
    }
}

}  // namespace VL::Transfer
