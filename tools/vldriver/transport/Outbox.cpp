/*
 * Keeps byte chunks in order and writes them out from the front. push appends a chunk with its own
 * descriptor copies; flush resumes at the front chunk's sent offset and stops when the peer takes
 * no more. _size counts the bytes still unsent over all chunks, and _lastProgress is the clock
 * that stalled reads.
 */
#include "Outbox.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "Platform/DeviceChannel/DeviceFrame.h"

namespace VlDriver {

void Outbox::push(std::vector<std::uint8_t> bytes,
                  const std::vector<VL::Platform::SharedHandlePtr>& handles) {
    // A chunk without bytes would jam the queue: its send returns 0, and flush then leaves without
    // popping it.
    if (bytes.empty()) return;
    Chunk chunk;
    chunk.bytes = std::move(bytes);
    for (const auto& handle : handles) {
        if (!handle) continue;
        handle->use([&](int fd) -> std::uint32_t {
            chunk.fds.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
            return 0;
        });
        // A copy that could not be made leaves the count short: the service then reads the
        // batch as lost events, which is the truth.
        if (!chunk.fds.empty() && !chunk.fds.back().valid()) chunk.fds.pop_back();
    }
    // The clock restarts when the queue stops being empty; otherwise the idle time before this
    // push would count as a stall.
    if (_chunks.empty()) _lastProgress = std::chrono::steady_clock::now();
    _size += chunk.bytes.size();
    _chunks.push_back(std::move(chunk));
}

void Outbox::push(const std::string& text) {
    push(std::vector<std::uint8_t>(text.begin(), text.end()));
}

bool Outbox::flush(int fd) {
    while (!_chunks.empty()) {
        Chunk& chunk = _chunks.front();
        // After a partial send of 300 out of 1000 bytes, the next round starts at offset 300 with
        // 700 left.
        const std::uint8_t* data = chunk.bytes.data() + chunk.sent;
        const std::size_t left = chunk.bytes.size() - chunk.sent;
        ssize_t put;
        if (_socket) {
            iovec iov{const_cast<std::uint8_t*>(data), left};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * VL::Platform::DeviceFrame::MaxDescriptors)];
            // Only the first send of a chunk carries descriptors; repeating them after a partial
            // send would give the peer duplicates.
            if (chunk.sent == 0 && !chunk.fds.empty()) {
                const std::size_t count =
                    std::min(chunk.fds.size(), VL::Platform::DeviceFrame::MaxDescriptors);
                msg.msg_control = control;
                msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
                cmsghdr* c = CMSG_FIRSTHDR(&msg);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                // CMSG_LEN is the length without the trailing padding, while CMSG_SPACE above
                // includes it: for one descriptor on 64-bit Linux, 20 against 24 bytes.
                c->cmsg_len = CMSG_LEN(sizeof(int) * count);
                for (std::size_t i = 0; i < count; ++i) {
                    const int value = chunk.fds[i].get();
                    std::memcpy(CMSG_DATA(c) + i * sizeof(int), &value, sizeof(int));
                }
            }
            put = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        } else {
            put = ::write(fd, data, left);
        }
        if (put < 0) {
            // Not a failure: the chunk keeps its offset and its unsent descriptors for the next
            // flush.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
            return false;
        }
        if (put == 0) return true;
        // The descriptors went with the first byte; the copies are not needed any more.
        chunk.fds.clear();
        chunk.sent += static_cast<std::size_t>(put);
        _size -= static_cast<std::size_t>(put);
        _lastProgress = std::chrono::steady_clock::now();
        // The reference chunk is dead after the pop, so this stays the last step of the round.
        if (chunk.sent == chunk.bytes.size()) _chunks.pop_front();
    }
    return true;
}

bool Outbox::stalled(SteadyTime now, std::chrono::milliseconds limit) const {
    return !_chunks.empty() && now - _lastProgress >= limit;
}

}  // namespace VlDriver
