/*
 * Keeps a list of held files per pid under one mutex, filled by record() and used up by the first
 * completed() for that pid.
 */
#include "MarkHeldStarts.h"

#include <algorithm>

namespace VlDriver {

void MarkHeldStarts::record(std::uint32_t pid, dev_t device, ino_t inode) {
    std::lock_guard lock(_mutex);
    if (_held.size() >= MaxProcesses && _held.count(pid) == 0) _held.clear();
    auto& files = _held[pid];
    // The oldest goes first: a 17th file pushes out the first.
    if (files.size() >= MaxFilesPerProcess) files.erase(files.begin());
    files.emplace_back(device, inode);
}

bool MarkHeldStarts::completed(std::uint32_t pid, dev_t device, ino_t inode) {
    std::lock_guard lock(_mutex);
    const auto it = _held.find(pid);
    if (it == _held.end()) return false;
    const bool held = std::find(it->second.begin(), it->second.end(), std::make_pair(device, inode)) != it->second.end();
    _held.erase(it);
    return held;
}

}  // namespace VlDriver
