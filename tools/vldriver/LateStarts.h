#pragma once
// Program starts the marks could not hold, judged after they began: a memfd exec, a program on
// a file system of another mount namespace (a user's unshare tmpfs), a mount used before it was
// marked. The process connector reports every completed exec; one whose image the marks did not
// hold (HeldExecs) is handed out with the running image (/proc/<pid>/exe, the executed inode)
// and a pidfd, so a deny can end exactly that process. The checks run on a thread of their own:
// looking at an image may wait on its file system, and the poll loop must not.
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
#include "HeldExecs.h"

namespace VlDriver {

struct LateStart {
    std::uint32_t pid = 0;
    Fd image;   // the running image, a regular file
    Fd pidfd;   // the process, for SIGKILL
    std::string imagePath;
};

class LateStarts {
public:
    LateStarts(HeldExecs& held, std::vector<std::string> folders) : _held(held), _folders(std::move(folders)) {}
    ~LateStarts();
    LateStarts(const LateStarts&) = delete;
    LateStarts& operator=(const LateStarts&) = delete;

    bool start(std::string& error);
    int wakeFd() const { return _wake.get(); }
    // The exec of `pid` completed.
    void check(std::uint32_t pid);
    std::vector<LateStart> take();
    void stop();

    // Ends the process of a late start whose verdict was a deny.
    static void end(int pidfd);

private:
    void loop();
    bool inScope(const std::string& image) const;
    void examine(std::uint32_t pid);

    // Checks that wait beyond this many are dropped: the connector outran the checks.
    static constexpr std::size_t MaxWaiting = 65536;

    HeldExecs& _held;
    const std::vector<std::string> _folders;
    Fd _wake;
    std::thread _thread;
    std::mutex _mutex;
    std::condition_variable _more;
    bool _stopping = false;
    std::deque<std::uint32_t> _waiting;
    std::vector<LateStart> _ready;
};

}  // namespace VlDriver
