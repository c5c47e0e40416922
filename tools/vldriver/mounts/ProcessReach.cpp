/*
 * Lists the mounts a process can reach by opening its /proc descriptor, working folder and root
 * links as O_PATH and keying each by mount id. Descriptors are walked first, so where several
 * links lie on one mount the first found supplies the handle. Passing the cap discards the partial
 * list.
 */
#include "ProcessReach.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

#include "Platform/Environment/DescriptorRecord.h"

namespace VlDriver {

namespace {

// Through the magic link: the object the process holds, not a path of the driver's.
void add(const std::string& link, std::set<int>& seen, std::vector<Reached>& reached) {
    Fd path(::open(link.c_str(), O_PATH | O_CLOEXEC));
    // A descriptor the process closed since the listing fails here and is simply skipped.
    if (!path.valid()) return;
    struct statx info {};
    // The type is the inode's own; nothing asks the file system.
    if (::statx(path.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE, &info) != 0) return;
    if (!S_ISDIR(info.stx_mode) && !S_ISREG(info.stx_mode)) return;
    const auto record = VL::Platform::readDescriptorRecord(path.get());
    if (!record || !seen.insert(record->mountId).second) return;
    reached.push_back(Reached{record->mountId, std::make_shared<Fd>(std::move(path))});
}

int memfdMount() {
    Fd memory(::memfd_create("vldriver-mount", MFD_CLOEXEC));
    const auto record = memory.valid() ? VL::Platform::readDescriptorRecord(memory.get()) : std::nullopt;
    return record ? record->mountId : -1;
}

}  // namespace

std::optional<std::vector<Reached>> reachOf(std::uint32_t pid, std::size_t maxDescriptors) {
    const std::string base = "/proc/" + std::to_string(pid) + "/";
    std::vector<Reached> reached;
    std::set<int> seen;
    DIR* fds = ::opendir((base + "fd").c_str());
    if (!fds) {
        // A process that is gone reaches nothing, so empty is an answer; other failures leave its
        // reach unknown.
        if (errno == ENOENT) return reached;
        return std::nullopt;
    }
    std::size_t count = 0;
    bool whole = true;
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        // Sockets and pipes count too, though add() drops them: with a cap of 2, the third entry
        // ends the walk.
        if (++count > maxDescriptors) {
            whole = false;
            break;
        }
        add(base + "fd/" + entry->d_name, seen, reached);
    }
    ::closedir(fds);
    if (!whole) return std::nullopt;
    add(base + "cwd", seen, reached);
    add(base + "root", seen, reached);
    return reached;
}

bool kernelInternalMount(int mountId) {
    // Looked up once; a failed lookup stays -1, which matches no positive id.
    static const int memfd = memfdMount();
    return mountId <= 0 || mountId == memfd;
}

}  // namespace VlDriver
