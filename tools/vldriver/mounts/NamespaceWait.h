#pragma once
// A held start (or module open) of a namespace whose mount table is being read: answered once
// both its verdict came and its namespace's mounts are known (marked, so what its loader opens
// there is held), or, when they cannot be known by its deadline, judged without that fact: a
// user whose policy refuses content without a hash is refused, anyone else gets the verdict.
// A start whose process reaches a mount that no table of its namespace shows (detached) is
// refused: what its loader opens there could not be held.
// A block answers at once. Thread-safe: the verdict may come from a search lane.
#include <mutex>
#include <optional>

#include "PendingEvent.h"

namespace VlDriver {

class NamespaceWait {
public:
    NamespaceWait(Responder answer, bool refuseWithout) : _answer(std::move(answer)), _refuseWithout(refuseWithout) {}

    // The start's own verdict.
    void verdict(bool block, bool anyOpener);
    // Its namespace's mounts are known (true), or will not be in time (false).
    void table(bool known);
    // Its process reaches a mount that cannot be looked up.
    void unreachable();

private:
    void learn(bool known, bool unreachable);
    // With the lock held: the answer to give now, if any (taken away).
    Responder settle(bool& block, bool& anyOpener);

    std::mutex _mutex;
    Responder _answer;  // empty once given
    const bool _refuseWithout;
    std::optional<bool> _block;
    bool _anyOpener = false;
    std::optional<bool> _known;
    bool _unreachable = false;
};

}  // namespace VlDriver
