#pragma once
// A small libcurl easy-API client for the server tests: curl is the real client here.
// Header only: a test folder builds its *Test.cpp files alone.
#include <curl/curl.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace VL::Test {

struct CurlReply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string headers;  // raw header block(s) as received
    std::string body;     // decoded when the request accepted an encoding
    long newConnections = 0;
};

// One easy handle, kept between calls so keep-alive can reuse its connection.
class CurlClient {
public:
    CurlClient();
    ~CurlClient();
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    // `setup` sets request options on the handle after the defaults (URL, callbacks, no proxy,
    // HTTP/1.1, 10 s limit); `headers` are extra request headers.
    CurlReply perform(const std::string& url, const std::vector<std::string>& headers = {},
                      const std::function<void(CURL*)>& setup = {});
    CURL* handle() { return _curl; }

private:
    CURL* _curl;
};

namespace curl_detail {

inline size_t collect(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

struct GlobalInit {
    GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace curl_detail

inline CurlClient::CurlClient() {
    static curl_detail::GlobalInit once;
    _curl = curl_easy_init();
    if (_curl == nullptr) throw std::runtime_error("curl_easy_init failed");
}

inline CurlClient::~CurlClient() { curl_easy_cleanup(_curl); }

inline CurlReply CurlClient::perform(const std::string& url, const std::vector<std::string>& headers,
                              const std::function<void(CURL*)>& setup) {
    CurlReply reply;
    curl_easy_reset(_curl);
    curl_easy_setopt(_curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(_curl, CURLOPT_PROXY, "");
    curl_easy_setopt(_curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(_curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(_curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(_curl, CURLOPT_WRITEFUNCTION, curl_detail::collect);
    curl_easy_setopt(_curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(_curl, CURLOPT_HEADERFUNCTION, curl_detail::collect);
    curl_easy_setopt(_curl, CURLOPT_HEADERDATA, &reply.headers);
    curl_slist* list = nullptr;
    for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(_curl, CURLOPT_HTTPHEADER, list);
    if (setup) setup(_curl);
    reply.code = curl_easy_perform(_curl);
    curl_easy_getinfo(_curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(_curl, CURLINFO_NUM_CONNECTS, &reply.newConnections);
    curl_easy_setopt(_curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    return reply;
}

}  // namespace VL::Test
