#pragma once
// Refused late starts, ended: the process at once, by a signal through its pidfd on the
// caller's thread (the poll loop at a verdict), and what it made (LateEnd) on a lane of its
// user's, so the gathering's reads of /proc, which the user can make slow with thousands of
// threads and forking kin, hold up nobody else. At most MaxPerUser gatherings of one user wait
// or run (root's RootMax); past them a refused start is ended alone (logged once per user).
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

#include "Fd.h"
#include "LateEnd.h"
#include "ProcessTree.h"
#include "UserLanes.h"

namespace VlDriver {

class LateEnds {
public:
    static constexpr std::size_t MaxPerUser = 64;
    static constexpr std::size_t RootMax = 1024;

    explicit LateEnds(ProcessTree& tree) : _tree(tree) {}
    ~LateEnds() { stop(); }

    // `start`, whose process `pidfd` names, was refused; `user` is its real user.
    void refuse(uid_t user, const RefusedStart& start, Fd pidfd);
    // Processes ended so far.
    std::uint64_t ended() const { return _ended.load(); }
    // Refused starts ended alone, their user's gatherings full.
    std::uint64_t alone() const { return _alone.load(); }
    void stop() { _lanes.stop(); }

private:
    ProcessTree& _tree;
    std::atomic<std::uint64_t> _ended{0};
    std::atomic<std::uint64_t> _alone{0};
    std::mutex _toldMutex;
    std::set<uid_t> _told;
    UserLanes _lanes{MaxPerUser, RootMax};  // last: its jobs use the members above
};

}  // namespace VlDriver
