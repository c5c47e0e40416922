#include "AllowedExecOpens.h"

#include <iterator>

namespace VlDriver {

void AllowedExecOpens::allowed(std::uint32_t pid, dev_t device, std::uint64_t inode) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(_mutex);
    if (_opens.size() >= MaxExecOpens / 2) {
        for (auto at = _opens.begin(); at != _opens.end();) {
            at = now - at->second > ExecOpenLife ? _opens.erase(at) : std::next(at);
        }
        if (_opens.size() >= MaxExecOpens) _opens.clear();
    }
    _opens[{pid, device, inode}] = now;
}

bool AllowedExecOpens::follows(std::uint32_t pid, dev_t device, std::uint64_t inode) {
    std::lock_guard lock(_mutex);
    const auto it = _opens.find({pid, device, inode});
    if (it == _opens.end()) return false;
    const bool fresh = std::chrono::steady_clock::now() - it->second <= ExecOpenLife;
    _opens.erase(it);
    return fresh;
}

}  // namespace VlDriver
