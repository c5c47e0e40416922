#pragma once
// late/: starts the marks could not hold, judged after they began from the process connector
// (ProcessTree, ProcessFacts), kept small while they wait (LateWaits) and ended with everything
// they made when refused (LateEnd). This header: the late starts.
//
// Program starts the marks could not hold, judged after they began: a memfd exec, a program on
// a mount of another namespace before it was marked, a user's FUSE mount the driver cannot mark.
// The process connector reports every completed exec; one whose image the marks did not hold
// (MarkHeldStarts) is handed out with the running image (/proc/<pid>/exe, the executed inode) opened
// for reading where the Platform's classification lets it be read with nobody behind it, else (a
// user stands behind it: their FUSE daemon, which root cannot even open without allow_other and
// which could show the driver other bytes than the loader, or an overlay whose layers are their
// word; or the open was refused, as a FUSE mount made inside a user namespace refuses root) as
// an O_PATH descriptor, never stat'ed, to be judged by the path the link names; and with a pidfd
// and the facts its end needs (RefusedStart), so a deny ends exactly that process and what it
// made (LateEnds).
// Two steps, neither on the poll loop: one thread takes every completed exec (a pid waiting is
// not queued twice) and does only what costs the same for any process (its pidfd, the image's
// device and inode, the real user from /proc/<pid>/status, which no process can make look like
// root's); the rest (the image's mount, which may mean reading its namespace's table, the open,
// the facts) runs on a lane of that user's (UserLanes). A memfd is told by its descriptor, never
// by a table. Past a user's cap of late starts waiting there, or with every lane taken, the start
// is ended as refused: never dropped, and never at another user's cost.
// With a folder (--watch), only images below it are handed out.
#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "Fd.h"
#include "LateEnd.h"
#include "LateEnds.h"
#include "MarkHeldStarts.h"
#include "MountIndex.h"
#include "ProcessTree.h"
#include "UserLanes.h"
#include "Platform/File/WakeFd.h"

namespace VlDriver {

struct LateStart {
    std::uint32_t pid = 0;
    uid_t user = 0;  // its real user
    Fd image;   // the running image, a regular file; O_PATH when `pathOnly`
    bool pathOnly = false;
    Fd pidfd;   // the process, for its end
    std::string imagePath;
    RefusedStart facts;  // for its end, should it be refused
};

class LateStarts {
public:
    static constexpr std::size_t WaitingPerUser = 256;
    static constexpr std::size_t RootWaiting = 4096;

    LateStarts(MarkHeldStarts& held, MountIndex& mounts, LateEnds& ends, ProcessTree& tree, std::vector<std::string> folders,
               std::size_t perUser = WaitingPerUser)
        : _held(held), _mounts(mounts), _ends(ends), _tree(tree), _folders(std::move(folders)), _lanes(perUser, RootWaiting) {}
    ~LateStarts();
    LateStarts(const LateStarts&) = delete;
    LateStarts& operator=(const LateStarts&) = delete;

    bool start(std::string& error);
    int wakeFd() const { return _wake.get(); }
    // The exec of `pid` completed.
    void check(std::uint32_t pid);
    std::vector<LateStart> take();
    void stop();
    // Late starts ended as refused at their user's cap.
    std::uint64_t overCap() const;

private:
    // A completed exec the marks did not hold, on its way to its user's lane.
    struct Candidate {
        std::uint32_t pid = 0;
        uid_t user = 0;
        Fd pidfd;
        dev_t device = 0;
        std::uint64_t mountId = 0;
        std::string imagePath;
    };

    void loop();
    bool inScope(const std::string& image) const;
    // On the shared thread: what costs the same for any process.
    void sort(std::uint32_t pid);
    // On the user's lane.
    void examine(Candidate& candidate);
    void endAtCap(Candidate& candidate);

    MarkHeldStarts& _held;
    MountIndex& _mounts;
    LateEnds& _ends;
    ProcessTree& _tree;
    const std::vector<std::string> _folders;
    VL::Platform::WakeFd _wake;
    std::thread _thread;
    mutable std::mutex _mutex;
    std::condition_variable _more;
    bool _stopping = false;
    std::deque<std::uint32_t> _waiting;
    std::unordered_set<std::uint32_t> _queued;  // the pids in _waiting
    std::vector<LateStart> _ready;
    std::uint64_t _overCap = 0;
    std::set<uid_t> _told;
    UserLanes _lanes;  // last: its jobs use the members above
};

}  // namespace VlDriver
