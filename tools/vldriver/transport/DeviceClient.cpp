/*
 * Assembles one request at a time from a socket: eight header bytes, then as many payload bytes as
 * the header's second word announces, with the descriptors collected on the way. Progress is kept
 * in the object, so read() can return Pending in the middle of a header or payload and go on there
 * at the next call. After Read::Frame the caller has to fetch the request with takeFrame(), which
 * resets that progress for the next one.
 */
#include "DeviceClient.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "Platform/DeviceChannel/ByteOrder.h"

namespace VlDriver {

namespace Frame = VL::Platform::DeviceFrame;

DeviceClient::Read DeviceClient::read(std::size_t maxPayload) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * Frame::MaxDescriptors)];
    for (;;) {
        std::uint8_t* into;
        std::size_t want;
        if (!_haveLength) {
            into = _header + _headerDone;
            want = sizeof _header - _headerDone;
        } else {
            into = _frame.payload.data() + _payloadDone;
            want = _frame.payload.size() - _payloadDone;
        }
        // A payload of length 0 has to end here: recvmsg asked for zero bytes would return 0,
        // which is taken below for the peer's end.
        if (_haveLength && want == 0) break;
        iovec iov{into, want};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(_socket.get(), &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Read::Pending;
            return Read::Closed;
        }
        // Descriptors may come with any part of the frame, so they are gathered on each pass and
        // not just with the header.
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                _frame.handles.push_back(VL::Platform::SharedHandle::adopt(fd));
            }
        }
        if (got == 0) return Read::Closed;
        if (!_frameStart) _frameStart = std::chrono::steady_clock::now();
        if (!_haveLength) {
            _headerDone += static_cast<std::size_t>(got);
            if (_headerDone < sizeof _header) continue;
            _frame.word = VL::Platform::ByteOrder::readU32(_header);
            const std::uint32_t length = VL::Platform::ByteOrder::readU32(_header + 4);
            // Checked before the resize, so an announced length cannot make the driver allocate
            // more than maxPayload.
            if (length > maxPayload) return Read::Closed;
            _frame.payload.resize(length);
            _haveLength = true;
        } else {
            _payloadDone += static_cast<std::size_t>(got);
        }
    }
    return Read::Frame;
}

Frame::Frame DeviceClient::takeFrame() {
    Frame::Frame frame = std::move(_frame);
    _frame = Frame::Frame{};
    _headerDone = 0;
    _payloadDone = 0;
    _haveLength = false;
    _frameStart.reset();
    return frame;
}

std::optional<SteadyTime> DeviceClient::frameDeadline() const {
    if (!_frameStart) return std::nullopt;
    return *_frameStart + FrameLimit;
}

}  // namespace VlDriver
