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
// and the start time, so a deny ends exactly that process and what it made (LateEnd). The
// checks run on a thread of their own: looking at an image may wait on its file system, and the
// poll loop must not.
// With a folder (--watch), only images below it are handed out.
#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Fd.h"
#include "MarkHeldStarts.h"
#include "MountIndex.h"
#include "Platform/File/WakeFd.h"

namespace VlDriver {

struct LateStart {
    std::uint32_t pid = 0;
    std::uint64_t startTime = 0;  // clock ticks since boot
    Fd image;   // the running image, a regular file; O_PATH when `pathOnly`
    bool pathOnly = false;
    Fd pidfd;   // the process, for its end
    std::string imagePath;
};

class LateStarts {
public:
    LateStarts(MarkHeldStarts& held, MountIndex& mounts, std::vector<std::string> folders)
        : _held(held), _mounts(mounts), _folders(std::move(folders)) {}
    ~LateStarts();
    LateStarts(const LateStarts&) = delete;
    LateStarts& operator=(const LateStarts&) = delete;

    bool start(std::string& error);
    int wakeFd() const { return _wake.get(); }
    // The exec of `pid` completed.
    void check(std::uint32_t pid);
    std::vector<LateStart> take();
    void stop();

private:
    void loop();
    bool inScope(const std::string& image) const;
    void examine(std::uint32_t pid);

    // Checks that wait beyond this many are dropped: the connector outran the checks.
    static constexpr std::size_t MaxWaiting = 65536;

    MarkHeldStarts& _held;
    MountIndex& _mounts;
    const std::vector<std::string> _folders;
    VL::Platform::WakeFd _wake;
    std::thread _thread;
    std::mutex _mutex;
    std::condition_variable _more;
    bool _stopping = false;
    std::deque<std::uint32_t> _waiting;
    std::vector<LateStart> _ready;
};

}  // namespace VlDriver
