#pragma once
// The free passes of a permission group: the kernel asks for a program start, then, once it is
// allowed, for the open of the same file by the same process, which needs no second verdict.
// A pass is made only when the start's verdict allows it (ExecPass::allowed, called before the
// allow is written, while the process is held, so it is there before the kernel asks for the
// open) and is spent by the first open of that process and file; a refused start leaves none,
// so the process's next open of a file it failed to execute is judged like any other. A pass
// holds the pidfd of its process, opened while it was held: one whose process ended (killed
// between its two questions) lets nobody through who later gets its pid. Thread-safe: the poll
// loop makes passes, the group's reader spends them. Bounded: past MaxExecOpens the passes of
// ended processes go, then all (their opens are judged).
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "Fd.h"

namespace VlDriver {

class AllowedExecOpens {
public:
    void allowed(std::uint32_t pid, dev_t device, std::uint64_t inode);
    // Whether this open follows an allowed start (that start's pass is spent).
    bool follows(std::uint32_t pid, dev_t device, std::uint64_t inode);

private:
    static constexpr std::size_t MaxExecOpens = 4096;

    std::mutex _mutex;
    std::map<std::tuple<std::uint32_t, dev_t, std::uint64_t>, Fd> _opens;
};

// The pass one held start earns if its verdict allows it; empty for a start whose open the
// group never lets pass (a user's FUSE mount's).
struct ExecPass {
    std::shared_ptr<AllowedExecOpens> opens;
    std::uint32_t pid = 0;
    dev_t device = 0;
    std::uint64_t inode = 0;

    void allowed() const {
        if (opens) opens->allowed(pid, device, inode);
    }
};

}  // namespace VlDriver
