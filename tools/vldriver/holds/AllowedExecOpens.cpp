#include "AllowedExecOpens.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <iterator>

#include "ProcessLives.h"

namespace VlDriver {

void AllowedExecOpens::allowed(std::uint32_t pid, dev_t device, std::uint64_t inode) {
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    // Gone in its hold: no open of it follows.
    if (!pidfd.valid()) return;
    std::lock_guard lock(_mutex);
    if (_opens.size() >= MaxExecOpens) {
        for (auto at = _opens.begin(); at != _opens.end();) {
            at = processLives(&at->second) ? std::next(at) : _opens.erase(at);
        }
        if (_opens.size() >= MaxExecOpens) _opens.clear();
    }
    _opens[{pid, device, inode}] = std::move(pidfd);
}

bool AllowedExecOpens::follows(std::uint32_t pid, dev_t device, std::uint64_t inode) {
    std::lock_guard lock(_mutex);
    const auto it = _opens.find({pid, device, inode});
    if (it == _opens.end()) return false;
    // The open's process is held in it: a live pidfd of its pid is that very process.
    const bool same = processLives(&it->second);
    _opens.erase(it);
    return same;
}

}  // namespace VlDriver
