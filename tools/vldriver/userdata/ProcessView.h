#pragma once
// Files as one process reaches them: an absolute path from its root (which may be another
// mount namespace's, or a chroot), a relative one from its working folder or from one of its
// descriptors. Links are followed as that process would follow them, but never out of its root
// (RESOLVE_IN_ROOT, no /proc magic links), and what is found is an O_PATH descriptor: nothing
// is opened for reading, no FUSE daemon or server is asked to open anything. With
// Walk::CachedOnly a walk that would have to ask a file system (a lookup not cached, a FUSE
// entry to revalidate) fails with EAGAIN instead of waiting (RESOLVE_CACHED).
#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "Fd.h"

namespace VlDriver {

class ProcessView {
public:
    enum class Walk { CachedOnly, MayWait };

    struct Found {
        Fd fd;  // O_PATH; invalid on failure
        int error = 0;
        dev_t device = 0;
        ino_t inode = 0;
        std::uint64_t mountId = 0;
        mode_t mode = 0;
    };

    // Invalid (valid() false) when the process is gone.
    explicit ProcessView(std::uint32_t pid);
    bool valid() const { return _root.valid(); }
    std::uint32_t pid() const { return _pid; }

    // `path` as the process reaches it; relative paths from the folder of its descriptor `dirFd`
    // (AT_FDCWD: its working folder). EXDEV: a relative path that climbs or links out of a
    // folder whose place in the root cannot be told (a deleted working folder, a chroot).
    Found find(const std::string& path, Walk walk, int dirFd = AT_FDCWD);
    // The process's own descriptor `fd`, what execveat with AT_EMPTY_PATH starts.
    Found descriptor(int fd) const;

    // The facts of an O_PATH descriptor (type, identity, mount), without asking its file system.
    static bool describe(Found& found);

private:
    // The path, from the root, of the folder `link` (/proc/<pid>/cwd or fd/N) names, checked to
    // lead there; nullopt when it does not.
    std::optional<std::string> folderPath(const std::string& link, Walk walk);

    std::uint32_t _pid;
    Fd _root;
    std::map<std::string, std::optional<std::string>> _folders;  // by link, as found first
};

}  // namespace VlDriver
