#pragma once
// Reads HTTP/1.1 requests off one connection: request line, headers, and the body by
// Content-Length or chunked, with gzip undone. Sends "100 Continue" when the client asks.
#include <cstddef>
#include <string>

#include "ScriptedServer.h"
#include "Stream.h"

namespace VL::TestServer {

inline constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 512u * 1024 * 1024;

enum class ReadStatus {
    Request,  // `out` holds a whole request
    Closed,   // the client closed between requests
    Stopped,  // the server stops
    Bad,      // malformed, over a cap, or cut off: answer 400 and close
    BadBody,  // the request is whole but its gzip body is not: answer 400, keep going
};

class RequestReader {
public:
    explicit RequestReader(Stream& stream) : _stream(stream) {}
    ReadStatus next(RecordedRequest& out);

private:
    // One line without its CRLF (a bare LF ends it too).
    IoResult line(std::string& out, std::size_t cap);
    // Exactly `count` bytes appended to `out`.
    IoResult bytes(std::size_t count, std::string& out);
    IoResult fill();
    ReadStatus readChunked(std::string& out);
    static ReadStatus statusOf(IoResult result, bool started);

    Stream& _stream;
    std::string _buffer;
    std::size_t _pos = 0;
};

// Whether `list` (a comma-separated header value) names `token`, case-insensitively.
bool headerListHas(const std::string& list, const std::string& token);
bool equalsIgnoreCase(const std::string& a, const std::string& b);

}  // namespace VL::TestServer
