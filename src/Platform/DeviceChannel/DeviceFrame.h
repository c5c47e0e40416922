#pragma once
// One frame of the driver device transport on a Unix stream socket: u32 word (control code in
// a request, status in an answer), u32 length, then the bytes. Descriptors travel with
// SCM_RIGHTS on the frame's first message; every part is read with recvmsg so none is dropped.
// Used by both ends: the device channel of the service and the stand-in driver.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/DeviceChannel/SharedHandle.h"

namespace VL::Platform::DeviceFrame {

// The kernel passes at most this many descriptors in one message.
inline constexpr std::size_t MaxDescriptors = 253;

enum class Result {
    Ok,
    Closed,         // the peer closed the connection before a frame began
    Failed,         // read or write error, or the connection closed inside a frame
    TooLarge,       // the length exceeds the receiver's limit; the connection is unusable
    Truncated,      // descriptors were cut by the kernel (MSG_CTRUNC); the frame itself is whole
};

struct Frame {
    std::uint32_t word = 0;
    std::vector<std::uint8_t> payload;
    std::vector<SharedHandlePtr> handles;  // received descriptors, owned
};

// Sends the whole frame; `fds` (may be empty) are attached to the first message.
Result send(int socket, std::uint32_t word, const std::uint8_t* payload, std::size_t length,
            const std::vector<int>& fds);

// Reads one frame whose payload is at most `maxPayload` bytes.
Result receive(int socket, Frame& frame, std::size_t maxPayload);

}  // namespace VL::Platform::DeviceFrame
