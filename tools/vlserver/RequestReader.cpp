/*
 * Turns the byte stream of one connection into whole requests. next reads the request line and
 * headers through line, the body through bytes or readChunked, and then fills `body` from
 * `rawBody`, unpacked if needed. All of them share `_buffer` and `_pos`: bytes before `_pos` are
 * used up, and those after it may already belong to the next request, so one reader must serve the
 * connection for its whole life. After Bad the position in the stream is no longer meaningful and
 * reading must end; after BadBody it is.
 */
#include "RequestReader.h"

#include <algorithm>
#include <cctype>

#include "Gzip.h"

namespace VL::TestServer {

namespace {

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A chunk-size line's hexadecimal number (extensions after ";" ignored); false when there is none
// or it is past the body cap.
bool parseChunkSize(const std::string& text, std::size_t& size) {
    const std::string digits = trim(text.substr(0, text.find(';')));
    // Fifteen hexadecimal digits are 60 bits, so the sum below cannot overflow a 64-bit size.
    if (digits.empty() || digits.size() > 15) return false;
    size = 0;
    for (const char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        // "1A" gives 1, then 1 * 16 + 10 = 26.
        size = size * 16 + static_cast<std::size_t>(std::isdigit(static_cast<unsigned char>(c))
                                                        ? c - '0'
                                                        : std::tolower(c) - 'a' + 10);
    }
    return size <= kMaxBodyBytes;
}

bool parseLength(const std::string& text, std::size_t& value) {
    // Digits only and at most fifteen of them, so stoull below can neither throw nor overflow.
    // Signs and blanks are refused.
    if (text.empty() || text.size() > 15 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        return false;
    }
    value = std::stoull(text);
    return value <= kMaxBodyBytes;
}

}  // namespace

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    // The sizes must match first, because std::equal reads as many characters of `b` as `a` has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool headerListHas(const std::string& list, const std::string& token) {
    std::size_t start = 0;
    // `<=` lets the empty item after a trailing comma be looked at as well; for an empty list that
    // is the only item.
    while (start <= list.size()) {
        const auto comma = list.find(',', start);
        const std::string item =
            trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (equalsIgnoreCase(item, token)) return true;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return false;
}

IoResult RequestReader::fill() {
    // Used bytes are dropped only once they make up half the buffer, which keeps the cost of
    // moving the rest low. With 100 bytes and `_pos` 60 the last 40 move to the front; with `_pos`
    // 40 nothing moves. An offset into `_buffer` taken before this call may be stale after it.
    if (_pos > 0 && _pos >= _buffer.size() / 2) {
        _buffer.erase(0, _pos);
        _pos = 0;
    }
    return _stream.readSome(_buffer, 256 * 1024);
}

IoResult RequestReader::line(std::string& out, std::size_t cap) {
    for (;;) {
        const auto end = _buffer.find('\n', _pos);
        if (end != std::string::npos) {
            std::size_t stop = end;
            if (stop > _pos && _buffer[stop - 1] == '\r') --stop;
            out.assign(_buffer, _pos, stop - _pos);
            _pos = end + 1;
            return IoResult::Ok;
        }
        // The cap limits how much may pile up without a line end. A line whose end is already in
        // the buffer is returned whatever its length, so next and readChunked add up the sizes
        // themselves.
        if (_buffer.size() - _pos > cap) return IoResult::Failed;
        const IoResult result = fill();
        if (result != IoResult::Ok) return result;
    }
}

IoResult RequestReader::bytes(std::size_t count, std::string& out) {
    while (_buffer.size() - _pos < count) {
        // Hand over what is here so the buffer stays small for large bodies.
        const std::size_t here = _buffer.size() - _pos;
        out.append(_buffer, _pos, here);
        count -= here;
        // With everything used up, fill empties the buffer before it reads more.
        _pos = _buffer.size();
        const IoResult result = fill();
        // On failure `out` keeps the bytes that did arrive.
        if (result != IoResult::Ok) return result;
    }
    out.append(_buffer, _pos, count);
    _pos += count;
    return IoResult::Ok;
}

ReadStatus RequestReader::statusOf(IoResult result, bool started) {
    if (result == IoResult::Stopped) return ReadStatus::Stopped;
    // A close counts as orderly only while no part of a request has been read. The caller must
    // have ruled out Ok, which would come out as Bad here.
    if (result == IoResult::Closed && !started) return ReadStatus::Closed;
    return ReadStatus::Bad;
}

ReadStatus RequestReader::readChunked(std::string& out) {
    for (;;) {
        std::string sizeLine;
        IoResult result = line(sizeLine, 4096);
        if (result != IoResult::Ok) return statusOf(result, true);
        std::size_t size = 0;
        // Both terms are at most kMaxBodyBytes, so the sum cannot wrap. The test comes before the
        // read, so an oversized chunk is refused without taking in its data.
        if (!parseChunkSize(sizeLine, size) || out.size() + size > kMaxBodyBytes) return ReadStatus::Bad;
        if (size == 0) break;
        result = bytes(size, out);
        if (result != IoResult::Ok) return statusOf(result, true);
        std::string end;
        // The chunk's data must be followed directly by a line end. Anything before it means the
        // announced size was wrong.
        result = line(end, 2);
        if (result != IoResult::Ok) return statusOf(result, true);
        if (!end.empty()) return ReadStatus::Bad;
    }
    // Trailer fields, dropped, up to the empty line.
    std::size_t trailerBytes = 0;
    for (;;) {
        std::string trailer;
        const IoResult result = line(trailer, kMaxHeaderBytes);
        if (result != IoResult::Ok) return statusOf(result, true);
        // Request here means only that the body is complete; next carries on with the decoding.
        if (trailer.empty()) return ReadStatus::Request;
        trailerBytes += trailer.size();
        if (trailerBytes > kMaxHeaderBytes) return ReadStatus::Bad;
    }
}

ReadStatus RequestReader::next(RecordedRequest& out) {
    out = RecordedRequest{};
    std::string requestLine;
    // Blank lines before a request are tolerated (RFC 9112, 2.2).
    do {
        const IoResult result = line(requestLine, kMaxHeaderBytes);
        // Bytes left in the buffer are the start of a request line that was cut off, which is Bad.
        // Blank lines are already used up and still leave a clean close.
        if (result != IoResult::Ok) return statusOf(result, _buffer.size() > _pos);
    } while (requestLine.empty());

    const auto firstSpace = requestLine.find(' ');
    const auto lastSpace = requestLine.rfind(' ');
    // No space at all gives npos twice and a single space gives the same index twice, so one
    // comparison covers both. In "GET /a HTTP/1.1" the spaces are at 3 and 6 and the target is the
    // two characters between.
    if (firstSpace == std::string::npos || lastSpace == firstSpace) return ReadStatus::Bad;
    out.method = requestLine.substr(0, firstSpace);
    out.target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    out.version = requestLine.substr(lastSpace + 1);
    if (out.method.empty() || out.target.empty() || out.version.rfind("HTTP/", 0) != 0) {
        return ReadStatus::Bad;
    }

    // The request line counts towards the header cap too.
    std::size_t headerBytes = requestLine.size();
    for (;;) {
        std::string field;
        const IoResult result = line(field, kMaxHeaderBytes);
        if (result != IoResult::Ok) return statusOf(result, true);
        if (field.empty()) break;
        headerBytes += field.size();
        if (headerBytes > kMaxHeaderBytes) return ReadStatus::Bad;
        const auto colon = field.find(':');
        if (colon == std::string::npos || colon == 0) return ReadStatus::Bad;
        out.headers.emplace_back(field.substr(0, colon), trim(field.substr(colon + 1)));
    }
    // The HTTP/2 connection preface reads as a request line with no headers and no body.
    if (out.method == "PRI" && out.version == "HTTP/2.0") return ReadStatus::Request;

    if (headerListHas(out.header("Expect"), "100-continue") && out.version == "HTTP/1.1") {
        // This must go out before the body is read: a client that waits for it sends no body until
        // then.
        const IoResult result = _stream.writeAll("HTTP/1.1 100 Continue\r\n\r\n");
        if (result != IoResult::Ok) return statusOf(result, true);
    }

    const std::string transferEncoding = out.header("Transfer-Encoding");
    // Transfer-Encoding takes precedence, and Content-Length is not looked at when both are given.
    // With neither, the body is empty.
    if (!transferEncoding.empty()) {
        if (!headerListHas(transferEncoding, "chunked")) return ReadStatus::Bad;
        out.chunked = true;
        const ReadStatus status = readChunked(out.rawBody);
        if (status != ReadStatus::Request) return status;
    } else if (const std::string length = out.header("Content-Length"); !length.empty()) {
        std::size_t size = 0;
        if (!parseLength(length, size)) return ReadStatus::Bad;
        const IoResult result = bytes(size, out.rawBody);
        if (result != IoResult::Ok) return statusOf(result, true);
    }

    const std::string encoding = out.header("Content-Encoding");
    if (headerListHas(encoding, "gzip") || headerListHas(encoding, "x-gzip")) {
        // `rawBody` stays as received. The cap applies to the unpacked size as well, so a small
        // body cannot grow without limit.
        if (!gzipDecompress(out.rawBody, out.body, kMaxBodyBytes)) {
            // Drop partly unpacked output, so a recorded request shows either the whole body or
            // none.
            out.body.clear();
            return ReadStatus::BadBody;
        }
    } else {
        out.body = out.rawBody;
    }
    return ReadStatus::Request;
}

}  // namespace VL::TestServer
