#pragma once
// One HTTP(S) exchange with the management server through libcurl. The caller fills a
// TransferRequest, hands it to receive (GET, HEAD) or send (PUT, POST) and reads the answer back
// from the same record. Uploads are gzip-compressed and sent chunked; answers may come gzip.
// Redirects are followed here, under the request's own limit, and only the last answer's body
// is kept. Only http and https are spoken, HTTP/1.1 only; no proxy is used unless the request
// names one (the environment's proxy variables never apply). A Transfer serves one exchange at
// a time on one thread and is left reset afterwards.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "Keelhold/Transfer/TransferBuffers.h"
#include "Keelhold/Transfer/TransferRequest.h"

typedef void CURL;
struct curl_slist;

namespace VL::Transfer {

class Transfer {
public:
    // What one exchange keeps at most: the decoded body and the raw header text. Past a cap the
    // exchange is abandoned (-1, ERROR line), so a broken or hostile server cannot exhaust memory.
    static constexpr std::size_t MaxBodyBytes = std::size_t{256} << 20;
    static constexpr std::size_t MaxHeaderBytes = std::size_t{1} << 20;

    Transfer();
    // Smaller caps, for tests.
    Transfer(std::size_t maxBodyBytes, std::size_t maxHeaderBytes);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // GET, or HEAD when the request says so: the final response code, or -1 when no response
    // was received or the exchange could not be prepared.
    std::int32_t receive(TransferRequest& request);
    // PUT or POST (by the request's method) of the request body; the same results.
    std::int32_t send(TransferRequest& request);

private:
    // The state reset() leaves; anything else is a programming error and aborts.
    void checkPrecondition(const char* function, int line) const;
    void appendHeader(const std::string& line);
    // 0, or -1 when libcurl gives no handle; throws CurlException for a refused option.
    std::int32_t commonRequest(TransferRequest& request);
    void setSecurityOptions(const TransferRequest& request);
    bool setProxySettings(const TransferRequest& request);
    void setUploadOptions(RequestBody& body);
    bool execute();
    std::int32_t commonResponse(TransferRequest& request, bool performed, bool receive);
    std::int32_t executeWithRedirection(TransferRequest& request, bool receive);
    void prepareNextHop(TransferRequest& request, const std::string& location);
    void reset();

    template <typename T>
    void setOption(int option, T value);

    CURL* _handle = nullptr;
    char _errorBuffer[256];
    std::int32_t _lastResult = 0;
    curl_slist* _headerList = nullptr;
    std::stringstream _headerBuffer;
    TransferImpl::Upload _upload;
    TransferImpl::Sink _headerSink;
    TransferImpl::Sink _bodySink;
    const std::size_t _maxBodyBytes;
    const std::size_t _maxHeaderBytes;
};

}  // namespace VL::Transfer
