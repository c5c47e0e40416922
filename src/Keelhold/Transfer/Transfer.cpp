/*
 * Runs one HTTP exchange at a time on a libcurl handle that lives only for that exchange. receive
 * and send collect their headers, let commonRequest create and configure the handle, pass control
 * to executeWithRedirection and finally reset. Handle, header list, header buffer, sinks and
 * upload state are members shared by these steps, and libcurl holds pointers to several of them,
 * so the object must stay in place during an exchange. A CurlException from any step is logged and
 * becomes the result -1.
 */
#include "Keelhold/Transfer/Transfer.h"

#include "Keelhold/Transfer/CurlException.h"
#include "Keelhold/Transfer/CurlGlobal.h"
#include "Keelhold/Transfer/ExchangeStop.h"
#include "Keelhold/Transfer/TransferCallbacks.h"
#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace VL::Transfer {

using TransferImpl::CurlException;
using VL::Enums::LogLevel;

namespace {
constexpr const char* Protocols = "http,https";
}

Transfer::Transfer() : Transfer(MaxBodyBytes, MaxHeaderBytes) {}

Transfer::Transfer(std::size_t maxBodyBytes, std::size_t maxHeaderBytes)
    : _maxBodyBytes(maxBodyBytes), _maxHeaderBytes(maxHeaderBytes)
{
    std::memset(_errorBuffer, 0, sizeof _errorBuffer);
}

Transfer::~Transfer() { reset(); }

// curl_easy_setopt is variadic and does not convert its argument, so T must be exactly the type
// the option expects: long for numbers, curl_off_t for the _LARGE ones. That is why callers write
// 1L or cast.
template <typename T>
void Transfer::setOption(int option, T value)
{
    const CURLcode rc = curl_easy_setopt(_handle, static_cast<CURLoption>(option), value);
    if (rc != CURLE_OK) {
        throw CurlException(option, rc);
    }
}

// The redirect step sets its URL from another file.
template void Transfer::setOption<const char*>(int, const char*);

// Ends the process when state of an earlier exchange is still present, which means a nested or
// overlapping use of the same object. An empty buffer may report 0 or -1 available characters,
// hence the "<= 0".
void Transfer::checkPrecondition(const char* function, int line) const
{
    if (_handle == nullptr && _headerList == nullptr && _headerBuffer.rdbuf()->in_avail() <= 0) {
        return;
    }
    std::fprintf(stderr, "ERROR[%s, %s:%i]: %s\n", __FILE__, function, line, "");
    std::fflush(stderr);
    std::abort();
}

void Transfer::appendHeader(const std::string& line)
{
    // libcurl copies the line, so a temporary string is fine. On failure it returns null and
    // leaves the old list intact; _headerList is therefore changed only after the test, and reset
    // can still free it.
    curl_slist* list = curl_slist_append(_headerList, line.c_str());
    if (list == nullptr) {
        throw CurlException(CURLOPT_HTTPHEADER, CURLE_OUT_OF_MEMORY);
    }
    _headerList = list;
}

std::int32_t Transfer::receive(TransferRequest& request)
{
    checkPrecondition(__func__, __LINE__);
    std::int32_t code = -1;
    try {
        // Headers have to be collected before commonRequest, which hands the list to libcurl.
        if (!request.ifModifiedSince.empty()) appendHeader("If-Modified-Since: " + request.ifModifiedSince);
        if (!request.ifNoneMatch.empty()) appendHeader("If-None-Match: " + request.ifNoneMatch);
        code = commonRequest(request);
        if (code == 0) {
            code = executeWithRedirection(request, true);
        }
    } catch (const CurlException& e) {
        VL_LOG(LogLevel::ERROR, LogCategory::HTTP, L"%S", std::string(e.what()));
        code = -1;
    }
    // Reached after success and after a caught CurlException alike, so the next exchange passes
    // checkPrecondition.
    reset();
    return code;
}

// Unlike receive, an upload carries the two validators under the server's own X- header names. The
// body must be fully written by the caller before this call, because finish closes the gzip
// stream.
std::int32_t Transfer::send(TransferRequest& request)
{
    checkPrecondition(__func__, __LINE__);
    std::int32_t code = -1;
    try {
        // "Content-Encoding: gzip" matches what RequestBody produces. "Expect:" with no value
        // removes the header libcurl would add by itself, and with it the wait for a "100
        // Continue" answer.
        for (const char* line : {"Content-Type: text/plain", "Content-Encoding: gzip", "Transfer-Encoding: chunked",
                                 "Expect:"}) {
            appendHeader(line);
        }
        if (!request.ifModifiedSince.empty()) appendHeader("X-Lists-Last-Received: " + request.ifModifiedSince);
        if (!request.ifNoneMatch.empty()) appendHeader("X-No-Content-If-Match: " + request.ifNoneMatch);
        code = commonRequest(request);
        // A body with a hole is never sent as if it were whole.
        if (code == 0 && !request.requestBody.finish()) {
            VL_LOG(LogLevel::ERROR, LogCategory::HTTP,
                   L"- The request body could not be written whole, so it is not sent.");
            code = -1;
        }
        if (code == 0) {
            // Comes after finish, since compressedSize is meaningful only once the gzip stream has
            // ended.
            setUploadOptions(request.requestBody);
            code = executeWithRedirection(request, false);
        }
    } catch (const CurlException& e) {
        VL_LOG(LogLevel::ERROR, LogCategory::HTTP, L"%S", std::string(e.what()));
        code = -1;
    }
    reset();
    return code;
}

// Returns 0 when the handle is ready to run and -1 when none could be created; a refused option
// throws instead. Nothing is sent here.
std::int32_t Transfer::commonRequest(TransferRequest& request)
{
    TransferImpl::ensureCurlGlobal();
    _handle = curl_easy_init();
    if (_handle == nullptr) {
        VL_LOG(LogLevel::ERROR, LogCategory::HTTP, L"- Connector cannot initialize the curl module.");
        return -1;
    }
    setOption(CURLOPT_TIMEOUT, static_cast<long>(request.timeout));
    setOption(CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connectTimeout));
    std::memset(_errorBuffer, 0, sizeof _errorBuffer);
    // libcurl keeps this pointer and writes its error text there, so the buffer is a member and
    // must outlive the handle.
    setOption(CURLOPT_ERRORBUFFER, _errorBuffer);
    _lastResult = 0;
    // Only the two web schemes, also behind a redirect; HTTP/1.1 because the header lookups are
    // exact and HTTP/2 lower-cases names; no signals, as exchanges run on worker threads; the
    // proxy's CONNECT answer is not the server's.
    setOption(CURLOPT_PROTOCOLS_STR, Protocols);
    setOption(CURLOPT_REDIR_PROTOCOLS_STR, Protocols);
    setOption(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    setOption(CURLOPT_NOSIGNAL, 1L);
    setOption(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    setSecurityOptions(request);
    setOption(CURLOPT_URL, request.url.c_str());
    setProxySettings(request);
    // A GET needs no option, as it is libcurl's default.
    switch (request.method) {
    case MethodPut: setOption(CURLOPT_UPLOAD, 1L); break;
    case MethodPost: setOption(CURLOPT_POST, 1L); break;
    case MethodHead: setOption(CURLOPT_NOBODY, 1L); break;
    default: break;
    }
    // libcurl keeps the pointer and does not copy the list, so it may be freed only after the
    // handle.
    setOption(CURLOPT_HTTPHEADER, _headerList);
    _headerSink = TransferImpl::Sink{&_headerBuffer, _maxHeaderBytes};
    setOption(CURLOPT_HEADERFUNCTION, &TransferImpl::writeCallback);
    setOption(CURLOPT_HEADERDATA, static_cast<void*>(&_headerSink));
    // libcurl calls this at least once a second, also while it waits for the server.
    setOption(CURLOPT_NOPROGRESS, 0L);
    setOption(CURLOPT_XFERINFOFUNCTION, &TransferImpl::progressCallback);
    // The request's own stop flag wins; otherwise the one set for the calling thread is used. The
    // casts are needed because libcurl passes a plain void pointer on to the callback.
    const std::atomic<bool>* stop = request.stop != nullptr ? request.stop : threadExchangeStop();
    setOption(CURLOPT_XFERINFODATA, const_cast<void*>(static_cast<const void*>(stop)));
    // A HEAD answer has no body, so the body sink and the encoding option are left out.
    if (request.method == MethodHead) {
        return 0;
    }
    _bodySink = TransferImpl::Sink{&request.responseBody, _maxBodyBytes};
    setOption(CURLOPT_WRITEFUNCTION, &TransferImpl::writeCallback);
    setOption(CURLOPT_WRITEDATA, static_cast<void*>(&_bodySink));
    // Makes libcurl ask for gzip and unpack it before the write callback runs, so responseBody
    // gets plain bytes and the sink's limit applies to the unpacked size.
    setOption(CURLOPT_ACCEPT_ENCODING, "gzip");
    return 0;
}

void Transfer::setSecurityOptions(const TransferRequest& request)
{
    // A request value of 0 or more overrides the registry; a negative one means "use the
    // registry". With -1 in the request and 1 in the registry, the peer is verified and the host
    // name must match (2).
    const long verify = request.sslVerify >= 0 ? request.sslVerify : static_cast<long>(getSSLVerifyCertificate());
    if (verify == 0) {
        // Peer checks alone would still refuse a certificate for another name.
        VL_LOG(LogLevel::WARN, LogCategory::HTTP,
               L"- Server certificate verification is turned off (SSLVerifyCertificate 0): the server's identity is "
               L"not checked.");
        setOption(CURLOPT_SSL_VERIFYPEER, 0L);
        setOption(CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
        setOption(CURLOPT_SSL_VERIFYPEER, verify);
        setOption(CURLOPT_SSL_VERIFYHOST, 2L);
    }
    const std::string bundle = VL::Platform::Text::toUtf8(getSSLCABundle());
    if (!bundle.empty()) {
        // The bundle replaces the system store: its folder of hashed certificates too.
        setOption(CURLOPT_CAINFO, bundle.c_str());
        setOption(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
}

// Returns whether a proxy was set. Credentials without a proxy are ignored.
bool Transfer::setProxySettings(const TransferRequest& request)
{
    // Always set, so libcurl never takes a proxy or its exceptions from the environment: an
    // exchange without a proxy goes direct, one with a proxy always uses it.
    setOption(CURLOPT_NOPROXY, "");
    if (request.proxy.empty()) {
        setOption(CURLOPT_PROXY, "");
        return false;
    }
    VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"Setting the following proxy string: \"%S\".", request.proxy);
    setOption(CURLOPT_PROXY, request.proxy.c_str());
    if (!request.proxyCredentials.empty()) {
        // The line gives only the length of the credentials string.
        VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"Setting proxy authentication string with length=%d.",
               static_cast<std::int32_t>(request.proxyCredentials.size()));
        setOption(CURLOPT_PROXYUSERPWD, request.proxyCredentials.c_str());
    }
    return true;
}

// `body` must live until the exchange is over, as _upload only points to it. Both callbacks share
// this one state, so a seek changes the position the next read starts from.
void Transfer::setUploadOptions(RequestBody& body)
{
    _upload.body = &body;
    _upload.size = body.compressedSize();
    _upload.position = 0;
    setOption(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(_upload.size));
    setOption(CURLOPT_READFUNCTION, &TransferImpl::sendData);
    setOption(CURLOPT_READDATA, static_cast<void*>(&_upload));
    // libcurl rewinds through this when it sends the request again on a new connection.
    setOption(CURLOPT_SEEKFUNCTION, &TransferImpl::seekData);
    setOption(CURLOPT_SEEKDATA, static_cast<void*>(&_upload));
}

// Brings the object back to the state checkPrecondition demands. It may run repeatedly, as the
// destructor calls it again after a finished exchange.
void Transfer::reset()
{
    if (_handle != nullptr) {
        // The handle goes first, because it still refers to the header list, the error buffer and
        // the sinks.
        curl_easy_cleanup(_handle);
        _handle = nullptr;
    }
    if (_headerList != nullptr) {
        curl_slist_free_all(_headerList);
        _headerList = nullptr;
    }
    _headerBuffer.str({});
    // str empties the text but keeps the stream's error flags; without clear, an earlier failure
    // would block writes in the next exchange.
    _headerBuffer.clear();
    // Upload state and body sink point into the caller's request, which may be gone after the
    // call.
    _upload = TransferImpl::Upload{};
    _headerSink = TransferImpl::Sink{};
    _bodySink = TransferImpl::Sink{};
}

}  // namespace VL::Transfer
