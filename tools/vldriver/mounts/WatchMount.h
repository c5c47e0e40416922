#pragma once
// --watch FOLDER: the folder's whole subtree, filtered in the kernel. The folder is bind-mounted
// onto itself and the new mount is marked (FAN_MARK_MOUNT), so only opens through it, every
// path below the folder, raise events: a driver that stalls holds up nothing else on the
// machine. The bind mount is undone when the driver ends; one that an earlier run left behind
// (killed before it could undo it) is undone before a new one is made. Such a mount is known by
// what it shows: the folder's own file system at the folder's own place.
#include <cstdint>
#include <string>

namespace VlDriver {

class WatchMount {
public:
    ~WatchMount();

    // `folder` must be an absolute path without links (the caller resolves it).
    bool make(const std::string& folder, std::string& error);
    const std::string& folder() const { return _folder; }
    // Undoes the bind mount when it is still the one this object made.
    void undo();

private:
    std::string _folder;
    std::uint64_t _mountId = 0;
};

}  // namespace VlDriver
