#pragma once
// One connection to the device socket. Requests are read as far as they have arrived, never
// waiting, so a client that sends slowly stalls nobody; a request must be whole within
// FrameLimit of its first byte, or the client is dropped. The answer waits in the outbox;
// no further request is read before it went out (one request at a time, as the device works).
#include <chrono>
#include <cstdint>
#include <optional>

#include "Fd.h"
#include "Outbox.h"
#include "Platform/DeviceChannel/DeviceFrame.h"

namespace VlDriver {

class DeviceClient {
public:
    static constexpr std::chrono::seconds FrameLimit{5};

    // `peer`: the process id of the peer, as the kernel told it at the connection.
    DeviceClient(std::uint64_t id, Fd socket, std::uint32_t peer) : _id(id), _peer(peer), _socket(std::move(socket)) {}

    enum class Read { Pending, Frame, Closed };
    // Reads what has arrived. Frame: one request is whole (takeFrame). Closed: the peer went,
    // broke a frame, or sent one larger than `maxPayload`.
    Read read(std::size_t maxPayload);
    VL::Platform::DeviceFrame::Frame takeFrame();

    // When the request begun must be whole; none while no request is under way.
    std::optional<SteadyTime> frameDeadline() const;

    std::uint64_t id() const { return _id; }
    std::uint32_t peer() const { return _peer; }
    int fd() const { return _socket.get(); }
    Outbox& out() { return _out; }

private:
    std::uint64_t _id;
    std::uint32_t _peer;
    Fd _socket;
    Outbox _out;
    std::uint8_t _header[8] = {};
    std::size_t _headerDone = 0;
    std::size_t _payloadDone = 0;
    bool _haveLength = false;
    std::optional<SteadyTime> _frameStart;
    VL::Platform::DeviceFrame::Frame _frame;
};

}  // namespace VlDriver
