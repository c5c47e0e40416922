#pragma once
// The anchor server of the benchmarks: reads each HTTP/1.1 request on 127.0.0.1, throws the
// body away unread (no de-chunking into memory, no gunzip) and answers 204 with a server
// identity. What a report costs beside it is the agent's own work plus the scripted server's
// decoding. One connection at a time; stops and joins on destruction.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "Platform/File/UniqueFd.h"

namespace VL::Bench {

class DiscardSink {
public:
    DiscardSink();  // listens at once; throws on failure
    ~DiscardSink();
    DiscardSink(const DiscardSink&) = delete;
    DiscardSink& operator=(const DiscardSink&) = delete;

    std::string baseUrl() const;  // "http://127.0.0.1:<port>"
    std::size_t requests() const { return _requests.load(); }
    std::size_t bodyBytes() const { return _bodyBytes.load(); }  // on the wire, chunk framing excluded

private:
    void serve();
    void serveConnection(int fd);

    VL::Platform::UniqueFd _listen;
    std::uint16_t _port = 0;
    std::atomic<bool> _stop{false};
    std::atomic<std::size_t> _requests{0};
    std::atomic<std::size_t> _bodyBytes{0};
    std::thread _thread;
};

}  // namespace VL::Bench
