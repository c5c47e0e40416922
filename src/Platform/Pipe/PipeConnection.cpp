/*
 * Sends and receives whole messages over a non-blocking use of a seqpacket socket, with poll doing
 * the waiting, and asks the kernel who the peer is. Each wait is measured against a deadline fixed
 * at its start, so signals and retries do not lengthen it. A negative time-out turns the deadline
 * off.
 */
#include "Platform/Pipe/PipeConnection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace VL::Platform::Pipe {

namespace {

// Milliseconds left until `deadline`, for poll; -1 without a deadline.
int remainingMs(bool unlimited, std::chrono::steady_clock::time_point deadline)
{
    if (unlimited) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Capped at 2^30 ms so the value fits poll's int. Fractions are cut, so less than one
    // millisecond left counts as expired.
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// 1 ready, 0 timed out, -1 failed. EINTR does not restart the time-out.
int waitFor(int fd, short events, std::chrono::milliseconds timeout)
{
    const bool unlimited = timeout.count() < 0;
    const auto deadline = std::chrono::steady_clock::now() + (unlimited ? std::chrono::milliseconds(0) : timeout);
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, remainingMs(unlimited, deadline));
        // A hang-up or error on the socket also counts as ready; the receive that follows then
        // reports it.
        if (n > 0) return 1;
        if (n == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

}  // namespace

ReadResult PipeConnection::read(std::vector<std::uint8_t>& message, std::size_t maxBytes,
                                std::chrono::milliseconds timeout)
{
    // The buffer is left empty on every result but Message.
    message.clear();
    if (!_fd) return ReadResult::Failed;
    const int ready = waitFor(_fd.get(), POLLIN, timeout);
    if (ready == 0) return ReadResult::Timeout;
    if (ready < 0) return ReadResult::Failed;
    // One byte more than asked for, so MSG_TRUNC has something to report even at maxBytes 0.
    message.resize(maxBytes + 1);
    ssize_t n;
    do {
        // MSG_TRUNC returns the real length of the message, even beyond the buffer: with maxBytes
        // 100 and a message of 300 the buffer holds 101 bytes, n is 300 and the result is
        // Oversize. MSG_DONTWAIT keeps the call from blocking past the time-out.
        n = ::recv(_fd.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        message.clear();
        // Readiness was gone by the time of the receive; this ends as Timeout even when time is
        // left.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::Timeout;
        return errno == ECONNRESET ? ReadResult::Closed : ReadResult::Failed;
    }
    if (n == 0) {
        message.clear();
        return ReadResult::Closed;
    }
    if (static_cast<std::size_t>(n) > maxBytes) {
        message.clear();
        return ReadResult::Oversize;
    }
    message.resize(static_cast<std::size_t>(n));
    return ReadResult::Message;
}

// Sends first and polls only when the queue is full, so a time-out of 0 still gets one attempt.
bool PipeConnection::write(const std::vector<std::uint8_t>& message, std::chrono::milliseconds timeout)
{
    // An empty message is refused, since the reader would take it for the peer closing.
    if (!_fd || message.empty()) return false;
    const bool unlimited = timeout.count() < 0;
    const auto deadline = std::chrono::steady_clock::now() + (unlimited ? std::chrono::milliseconds(0) : timeout);
    for (;;) {
        // Without MSG_NOSIGNAL, writing to a peer that is gone would raise SIGPIPE, which ends the
        // process by default; with it the call fails with EPIPE.
        const ssize_t n = ::send(_fd.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(message.size())) return true;
        if (n >= 0) return false;  // a seqpacket socket never sends part of a message
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const int left = remainingMs(unlimited, deadline);
        if (left == 0) return false;
        pollfd p{_fd.get(), POLLOUT, 0};
        // A time-out here is not an exit: send is tried once more, and the deadline check above
        // then ends the loop.
        if (::poll(&p, 1, left) < 0 && errno != EINTR) return false;
    }
}

std::optional<PeerIdentity> PipeConnection::peer() const
{
    if (!_fd) return std::nullopt;
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(_fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
        return std::nullopt;
    PeerIdentity identity;
    identity.pid = cred.pid;
    identity.uid = cred.uid;
    identity.gid = cred.gid;
    // The primary group comes first; a repeat of it in the supplementary list is not filtered out.
    identity.groups.push_back(cred.gid);
    std::vector<gid_t> groups(64);
    for (int tries = 0; tries < 4; ++tries) {
        socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(_fd.get(), SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
            groups.resize(bytes / sizeof(gid_t));
            identity.groups.insert(identity.groups.end(), groups.begin(), groups.end());
            return identity;
        }
        // ERANGE tells the size needed in `bytes`.
        if (errno != ERANGE) return std::nullopt;
        // For a peer with 100 groups and 4-byte ids, `bytes` comes back as 400 and the next try
        // has room for 101.
        groups.resize(bytes / sizeof(gid_t) + 1);
    }
    // If no try fits, no identity is returned rather than one with an incomplete group list.
    return std::nullopt;
}

}  // namespace VL::Platform::Pipe
