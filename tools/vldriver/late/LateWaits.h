#pragma once
// Keeps what a late start can do before its verdict small: while a process's own image awaits
// its late verdict, a module it or a process it forked opens (a library of its loader, a
// dlopen) waits for that verdict too, and fails with it when it is a deny (the process is ended
// anyway). Poll loop only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "PendingEvent.h"
#include "ProcessTree.h"

namespace VlDriver {

class LateWaits {
public:
    // The forks above a process looked at for one awaiting its verdict.
    static constexpr int MaxAncestors = 16;

    // The late start of `pid` awaits its verdict.
    void awaiting(std::uint32_t pid);
    // Its verdict came (or its wait ended).
    void decided(std::uint32_t pid, bool block);
    // The responder of a held module open of `pid`, waiting also for the late verdict its
    // process or one it was forked from awaits (none cached: the allow is this open's alone).
    Responder wrap(std::uint32_t pid, Responder responder, const ProcessTree* tree);

private:
    std::map<std::uint32_t, std::vector<std::function<void(bool)>>> _waiting;  // by the late start's pid
};

}  // namespace VlDriver
