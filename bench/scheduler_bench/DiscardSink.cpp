/*
 * A minimal HTTP endpoint on loopback, run on one background thread. The constructor binds and
 * listens before it starts that thread, which accepts a client and stays with it until the
 * connection ends. For each request the headers decide how the body is framed, Reader steps over
 * the body, and a fixed reply goes out. The stop flag and the two counters are atomics because
 * other threads set or read them while the serving thread runs.
 */
#include "DiscardSink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace VL::Bench {

namespace {

constexpr int kPollMs = 100;            // how often a wait looks at the stop flag
constexpr int kIdleLimitMs = 30 * 1000;  // a silent client is dropped after this

// Buffered reads off one connection; every wait is bounded and sees the stop flag.
class Reader {
public:
    Reader(int fd, const std::atomic<bool>& stop) : _fd(fd), _stop(stop) {}

    bool line(std::string& out)
    {
        out.clear();
        while (true) {
            const auto end = _buffer.find("\r\n", _pos);
            if (end != std::string::npos) {
                out.assign(_buffer, _pos, end - _pos);
                _pos = end + 2;
                return true;
            }
            // The size limit applies only while no CRLF is in the buffer; without it a client that
            // never ends its line would grow the buffer without bound.
            if (_buffer.size() - _pos > 64 * 1024 || !fill()) return false;
        }
    }
    // Skips `count` bytes.
    bool skip(std::size_t count)
    {
        // Uses up what is buffered before receiving more: with 300 bytes buffered, skip(1002)
        // takes 300, refills, and has 702 left to go.
        while (count > 0) {
            if (_pos == _buffer.size() && !fill()) return false;
            const std::size_t take = std::min(count, _buffer.size() - _pos);
            _pos += take;
            count -= take;
        }
        return true;
    }

private:
    bool fill()
    {
        // Dropping the consumed front keeps a large body from piling up: during a skip the buffer
        // is fully consumed here, so it never holds more than one chunk.
        if (_pos > 0) {
            _buffer.erase(0, _pos);
            _pos = 0;
        }
        // The count starts again with each call, so the limit is on silence, not on the whole
        // request: 300 empty polls of 100 ms end it.
        for (int waited = 0; waited < kIdleLimitMs && !_stop.load(); waited += kPollMs) {
            pollfd p{_fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, kPollMs);
            if (ready < 0) return false;
            if (ready == 0) continue;
            char chunk[256 * 1024];
            const ssize_t n = ::recv(_fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            _buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        return false;
    }

    int _fd;
    const std::atomic<bool>& _stop;
    std::string _buffer;
    std::size_t _pos = 0;
};

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // tolower is undefined for negative values, hence the casts to unsigned char.
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

bool sendAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the whole benchmark. A send may also take only part of the data, so
        // the loop continues with the rest.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

DiscardSink::DiscardSink() : _listen(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    if (!_listen) throw std::runtime_error("discard sink: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero here, so the system picks a free one and getsockname reads it back.
    if (::bind(_listen.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(_listen.get(), 8) != 0 ||
        ::getsockname(_listen.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("discard sink: cannot listen on 127.0.0.1");
    }
    _port = ntohs(address.sin_port);
    // Started last: the thread needs the listening socket, and a throw after this point would
    // destroy a joinable thread, which terminates the process.
    _thread = std::thread([this] { serve(); });
}

DiscardSink::~DiscardSink()
{
    _stop = true;
    _thread.join();
}

std::string DiscardSink::baseUrl() const { return "http://127.0.0.1:" + std::to_string(_port); }

void DiscardSink::serve()
{
    while (!_stop.load()) {
        pollfd p{_listen.get(), POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        VL::Platform::UniqueFd client(::accept4(_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client) serveConnection(client.get());
    }
}

// Keep-alive: requests are read one after the other until the client closes.
void DiscardSink::serveConnection(int fd)
{
    Reader reader(fd, _stop);
    std::string line;
    while (reader.line(line)) {
        if (line.empty()) continue;  // stray CRLF between requests
        bool chunked = false;
        std::size_t length = 0;
        while (reader.line(line) && !line.empty()) {
            if (startsWithNoCase(line, "transfer-encoding:") && line.find("chunked") != std::string::npos) {
                chunked = true;
            } else if (startsWithNoCase(line, "content-length:")) {
                // 15 is the length of "content-length:"; strtoull skips the blanks that follow.
                length = std::strtoull(line.c_str() + 15, nullptr, 10);
            }
        }
        if (!line.empty()) return;
        std::size_t body = 0;
        if (chunked) {
            while (true) {
                if (!reader.line(line)) return;
                const std::size_t size = std::strtoull(line.c_str(), nullptr, 16);
                if (size == 0) break;
                // The extra 2 is the CRLF after the chunk data: a size line of "1000" is hex for
                // 4096, so 4098 bytes are skipped and 4096 counted.
                if (!reader.skip(size + 2)) return;
                body += size;
            }
            while (reader.line(line) && !line.empty()) {  // trailers
            }
        } else if (!reader.skip(length)) {
            return;
        } else {
            body = length;
        }
        // Counted before the reply, so a client that has its 204 finds its request in the figures.
        _bodyBytes += body;
        ++_requests;
        if (!sendAll(fd, "HTTP/1.1 204 No Content\r\nX-VELMX-Server-UUID: discard-sink\r\n\r\n")) return;
    }
}

}  // namespace VL::Bench
