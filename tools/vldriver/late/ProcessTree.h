#pragma once
// Who started whom, from the kernel's process connector (fork, exec and exit of every process),
// so that the tree under a process with open-file reporting is known even for a child that has
// ended before its file events are read (an installer's short-lived cp or mv). Exits are held
// back until the file events queued before them were read: settle() applies them. Completed
// execs are handed out (execs()) for the starts the marks could not hold. The poll loop owns it;
// the lanes that end refused late starts read its records and drain it too (drainElsewhere),
// so every call takes its lock.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Fd.h"
#include "Platform/File/WakeFd.h"

namespace VlDriver {

class ProcessTree {
public:
    // False with `error` when the connector is not available (then only /proc is asked).
    bool start(std::string& error);
    bool active() const { return _socket.valid(); }
    int fd() const { return _socket.get(); }
    // Readable when another thread's drain took events the poll loop has not handed out yet.
    int takenFd() const { return _taken.get(); }

    // Reads the forks and exits that arrived; forks count at once.
    void drain();
    // As drain(), off the poll loop: what it read waits for the loop, which takenFd() wakes.
    void drainElsewhere();
    // The exits read by the last drain(): their processes are gone from the tree.
    std::vector<std::uint32_t> settle();
    // The processes whose exec completed, read by the last drains.
    std::vector<std::uint32_t> execs();
    // The processes forked, read by the last drains.
    std::vector<std::uint32_t> forks();

    // The process that started `pid`, as the fork was seen; 0 when not seen.
    std::uint32_t parentOf(std::uint32_t pid) const;

    // A fork as the connector reported it.
    struct Link {
        std::uint32_t parent;
        bool alive;               // no exit seen since
        std::uint64_t forkedAtNs;  // CLOCK_MONOTONIC of the fork
    };
    // The fork of `pid`; none when none was seen.
    std::optional<Link> linkOf(std::uint32_t pid) const;
    // Every seen fork's child, by parent.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children() const;
    // CLOCK_MONOTONIC of the last exec of `pid` the connector reported; 0 when none was.
    std::uint64_t execAtNs(std::uint32_t pid) const;

private:
    // With the lock held.
    bool drainLocked();
    // The events of one connector datagram.
    void take(const char* datagram, int length);
    void prune();

    mutable std::mutex _mutex;
    Fd _socket;
    VL::Platform::WakeFd _taken;
    std::unordered_map<std::uint32_t, Link> _links;  // by process id
    std::vector<std::uint32_t> _exited;
    std::vector<std::uint32_t> _execs;
    std::vector<std::uint32_t> _forks;
    std::unordered_map<std::uint32_t, std::uint64_t> _execAt;  // of live processes
};

}  // namespace VlDriver
