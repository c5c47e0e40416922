#pragma once
// One end of a command-pipe connection: whole messages in and out, each wait bounded.
//
// What is kept of a Windows message pipe: a write arrives as one message (SOCK_SEQPACKET keeps
// the boundaries), reads and writes are duplex on one handle, the server learns who the client
// is. What is not: a message longer than the reader's buffer is not handed out in pieces
// (ERROR_MORE_DATA); the read reports Oversize and the whole message is dropped. A message of
// zero bytes cannot be told from the peer closing and reads as Closed.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/File/UniqueFd.h"

namespace VL::Platform::Pipe {

// The peer as the kernel recorded it when it connected.
struct PeerIdentity {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // the primary group and the supplementary groups
};

enum class ReadResult {
    Message,   // one message, at most maxBytes
    Timeout,   // nothing arrived in time
    Closed,    // the peer is gone
    Oversize,  // a message longer than maxBytes arrived; it is consumed and dropped
    Failed,    // any other error
};

class PipeConnection {
public:
    PipeConnection() = default;
    explicit PipeConnection(UniqueFd fd) : _fd(std::move(fd)) {}

    bool valid() const { return _fd.valid(); }

    // Waits up to `timeout` (negative: without limit) for one message.
    ReadResult read(std::vector<std::uint8_t>& message, std::size_t maxBytes,
                    std::chrono::milliseconds timeout);
    // The whole message or nothing; waits up to `timeout` while the peer's queue is full.
    // False when the peer is gone, the wait ran out or the message is too long to send.
    bool write(const std::vector<std::uint8_t>& message, std::chrono::milliseconds timeout);

    // Who is at the other end; nullopt when the kernel could not tell.
    std::optional<PeerIdentity> peer() const;

    void close() { _fd.reset(); }

private:
    UniqueFd _fd;
};

}  // namespace VL::Platform::Pipe
