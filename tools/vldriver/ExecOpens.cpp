/*
 * Remembers starts by process and file so that one later open can be matched to each; held only
 * adds, and follows does the trimming.
 */
#include "ExecOpens.h"

#include <iterator>

namespace VlDriver {

void ExecOpens::held(std::uint32_t pid, dev_t device, std::uint64_t inode) {
    _opens[{pid, device, inode}] = std::chrono::steady_clock::now();
}

bool ExecOpens::follows(std::uint32_t pid, dev_t device, std::uint64_t inode) {
    const auto now = std::chrono::steady_clock::now();
    const auto it = _opens.find({pid, device, inode});
    const bool found = it != _opens.end();
    if (found) _opens.erase(it);
    if (_opens.size() > MaxExecOpens / 2) {
        for (auto at = _opens.begin(); at != _opens.end();) {
            at = now - at->second > ExecOpenLife ? _opens.erase(at) : std::next(at);
        }
        // Reached when over 4096 entries are all recent; their opens then count as unmatched.
        if (_opens.size() > MaxExecOpens) _opens.clear();
    }
    return found;
}

}  // namespace VlDriver
