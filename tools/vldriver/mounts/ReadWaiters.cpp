/*
 * Queues held starts and answers each one once, through ended(), expire() or abandon(), erasing it
 * as it is answered. Generations decide which read may answer whom. No lock is taken here, so
 * calls must not overlap.
 */
#include "ReadWaiters.h"

namespace VlDriver {

void ReadWaiters::hold(std::uint32_t pid, SteadyTime deadline, std::shared_ptr<NamespaceWait> wait) {
    _waiting.push_back(Waiter{pid, deadline, _began, std::move(wait)});
}

std::size_t ReadWaiters::ended(std::uint64_t generation, bool known, const std::set<std::uint32_t>& unreachable) {
    std::size_t without = 0;
    for (auto it = _waiting.begin(); it != _waiting.end();) {
        // A start held while read 3 runs has `after` 3: the end of read 3 leaves it waiting, that
        // of read 4 answers it.
        if (it->after >= generation) {
            ++it;
            continue;
        }
        // Tested before `known`: even a table read well does not help a process listed here.
        if (unreachable.count(it->pid) != 0) {
            it->wait->unreachable();
            ++without;
        } else {
            it->wait->table(known);
            without += known ? 0 : 1;
        }
        it = _waiting.erase(it);
    }
    return without;
}

std::size_t ReadWaiters::abandon() {
    for (auto& waiter : _waiting) waiter.wait->table(false);
    const std::size_t without = _waiting.size();
    _waiting.clear();
    return without;
}

std::size_t ReadWaiters::expire(SteadyTime now) {
    std::size_t without = 0;
    for (auto it = _waiting.begin(); it != _waiting.end();) {
        // A deadline equal to `now` has already passed.
        if (it->deadline > now) {
            ++it;
            continue;
        }
        it->wait->table(false);
        ++without;
        it = _waiting.erase(it);
    }
    return without;
}

std::optional<SteadyTime> ReadWaiters::nextDeadline() const {
    std::optional<SteadyTime> soonest;
    for (const auto& waiter : _waiting) {
        if (!soonest || waiter.deadline < *soonest) soonest = waiter.deadline;
    }
    return soonest;
}

}  // namespace VlDriver
