#pragma once
// The held starts (and module opens) of one namespace that wait for a read of its table: each
// waits for the first read that began after its hold, never for a later one, so a namespace
// whose table keeps changing (mounts copied into it from a namespace it follows, by anyone)
// delays a start by at most one read. A read served is answered with the table known, or
// without it; a start whose process reaches a mount no table of its namespace shows is refused.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "NamespaceWait.h"
#include "PendingEvent.h"

namespace VlDriver {

class ReadWaiters {
public:
    // A read of the table begins: its generation.
    std::uint64_t began() { return ++_began; }
    std::uint64_t generation() const { return _began; }
    // `wait` (the start of `pid`) is answered by the first read that begins from now on.
    void hold(std::uint32_t pid, SteadyTime deadline, std::shared_ptr<NamespaceWait> wait);
    // The read of `generation` ended: the table known or not, `unreachable` the processes that
    // reach a mount it does not show. Answers the starts held before that read began; how many
    // were answered without the table.
    std::size_t ended(std::uint64_t generation, bool known, const std::set<std::uint32_t>& unreachable);
    // Every start answered without the table; how many.
    std::size_t abandon();
    // The starts past their deadline answered without the table; how many.
    std::size_t expire(SteadyTime now);
    std::optional<SteadyTime> nextDeadline() const;
    std::size_t size() const { return _waiting.size(); }

private:
    struct Waiter {
        std::uint32_t pid;
        SteadyTime deadline;
        std::uint64_t after;  // served by a read of a later generation
        std::shared_ptr<NamespaceWait> wait;
    };

    std::uint64_t _began = 0;
    std::vector<Waiter> _waiting;
};

}  // namespace VlDriver
