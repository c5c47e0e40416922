/*
 * Writes a scripted answer as HTTP/1.1 text. responseHead looks through the given headers first
 * and then adds Content-Encoding, Content-Length and Connection only where the script has not set
 * them; responseText compresses the body if asked, has the head built for the resulting size and
 * appends the body where one is allowed.
 */
#include "ResponseText.h"

#include "Gzip.h"
#include "RequestReader.h"

namespace VL::TestServer {

const char* reasonText(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
    }
}

// The division covers the whole range 100 to 199.
bool statusAllowsBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

std::string responseHead(const Answer& answer, std::size_t bodySize) {
    bool hasLength = false, hasEncoding = false, hasConnection = false;
    // Names are matched without regard to case, so a scripted "content-length" also suppresses the
    // automatic one.
    for (const auto& [name, value] : answer.headers) {
        hasLength = hasLength || equalsIgnoreCase(name, "Content-Length");
        hasEncoding = hasEncoding || equalsIgnoreCase(name, "Content-Encoding");
        hasConnection = hasConnection || equalsIgnoreCase(name, "Connection");
    }
    std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonText(answer.status) + "\r\n";
    for (const auto& [name, value] : answer.headers) text += name + ": " + value + "\r\n";
    // A scripted Content-Encoding replaces only this label; the body is still compressed.
    if (answer.gzipBody && !hasEncoding) text += "Content-Encoding: gzip\r\n";
    // A header the script gives wins, so a test can send a wrong length on purpose.
    if (statusAllowsBody(answer.status) && !hasLength) {
        // This line is also written for HEAD, whose answer carries the length that GET would have.
        // A 204 gets neither length nor body.
        text += "Content-Length: " + std::to_string(bodySize) + "\r\n";
    }
    if (answer.close && !hasConnection) text += "Connection: close\r\n";
    text += "\r\n";
    return text;
}

std::string responseText(const Answer& answer, bool headRequest) {
    // Compression has to come before the head, because Content-Length counts the bytes as sent.
    // The plain body "Not Found\n" gives 10.
    const std::string body = answer.gzipBody ? gzipCompress(answer.body) : answer.body;
    std::string text = responseHead(answer, body.size());
    if (statusAllowsBody(answer.status) && !headRequest) text += body;
    return text;
}

}  // namespace VL::TestServer
