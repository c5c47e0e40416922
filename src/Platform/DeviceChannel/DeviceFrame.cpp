/*
 * Turns one frame into bytes on a stream socket and back. send() writes an eight-byte header, word
 * then length, followed by the payload, and loops over partial writes. receive() reads the header
 * first, holds its length against the caller's limit and only then sizes and reads the payload.
 * Both reads go through readAll(), which puts arriving descriptors into the same Frame and shares
 * one truncation flag. Nothing here locks the socket, so two sends, or two receives, must not run
 * on it at once.
 */
#include "Platform/DeviceChannel/DeviceFrame.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "Platform/DeviceChannel/ByteOrder.h"

namespace VL::Platform::DeviceFrame {

namespace {

// Reads exactly `length` bytes, collecting any descriptors that arrive on the way.
// `atStart` tells whether an orderly close before the first byte is a plain Closed.
Result readAll(int socket, std::uint8_t* into, std::size_t length, Frame& frame, bool atStart,
               bool& truncated) {
    std::size_t done = 0;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MaxDescriptors)];
    while (done < length) {
        iovec iov{into + done, length - done};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        // recvmsg overwrites this length with what it received, so it is set anew on each pass.
        msg.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Result::Failed;
        }
        // Descriptors are adopted before any return below, so the frame owns them, and closes them
        // when released, even if the read then fails.
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            // With four-byte ints, a message of CMSG_LEN(8) holds 8 / 4 = 2 descriptors.
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                frame.handles.push_back(SharedHandle::adopt(fd));
            }
        }
        // Only remembered here: the rest of the frame must still be read to leave the stream at
        // the next frame's start.
        if ((msg.msg_flags & MSG_CTRUNC) != 0) truncated = true;
        if (got == 0) return (atStart && done == 0) ? Result::Closed : Result::Failed;
        done += static_cast<std::size_t>(got);
    }
    return Result::Ok;
}

}  // namespace

Result send(int socket, std::uint32_t word, const std::uint8_t* payload, std::size_t length,
            const std::vector<int>& fds) {
    // Checked before the first byte goes out, so a refused frame leaves the stream untouched.
    if (length > UINT32_MAX || fds.size() > MaxDescriptors) return Result::TooLarge;
    std::uint8_t header[8];
    ByteOrder::write(header, word);
    ByteOrder::write(header + 4, static_cast<std::uint32_t>(length));

    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MaxDescriptors)];
    std::size_t sent = 0;
    const std::size_t total = sizeof header + length;
    bool first = true;
    while (sent < total) {
        iovec iov[2];
        int count = 0;
        if (sent < sizeof header) {
            iov[count++] = iovec{header + sent, sizeof header - sent};
            if (length > 0) iov[count++] = iovec{const_cast<std::uint8_t*>(payload), length};
        } else {
            // With a payload of 100 and 50 bytes sent, 8 were header, so writing resumes at
            // payload byte 42 with 58 left.
            const std::size_t at = sent - sizeof header;
            iov[count++] = iovec{const_cast<std::uint8_t*>(payload) + at, length - at};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        // An interrupted sendmsg leaves `first` set, so the retry attaches the descriptors again;
        // after a successful one they must not go out twice.
        if (first && !fds.empty()) {
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        const ssize_t put = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EINTR) continue;
            return Result::Failed;
        }
        first = false;
        sent += static_cast<std::size_t>(put);
    }
    return Result::Ok;
}

Result receive(int socket, Frame& frame, std::size_t maxPayload) {
    frame = Frame{};
    bool truncated = false;
    std::uint8_t header[8];
    Result result = readAll(socket, header, sizeof header, frame, true, truncated);
    if (result != Result::Ok) return result;
    frame.word = ByteOrder::readU32(header);
    const std::uint32_t length = ByteOrder::readU32(header + 4);
    // The payload stays unread, so the next bytes on the socket are not a header.
    if (length > maxPayload) return Result::TooLarge;
    frame.payload.resize(length);
    if (length > 0) {
        result = readAll(socket, frame.payload.data(), length, frame, false, truncated);
        if (result != Result::Ok) return result;
    }
    return truncated ? Result::Truncated : Result::Ok;
}

}  // namespace VL::Platform::DeviceFrame
