/*
 * Finds the mount an open descriptor lies on and sorts it by who serves its files. The kernel's
 * fdinfo gives the descriptor's mount id, which is then looked up in the mount table of this
 * process and, failing that, of the given process. The entry found is classed as user daemon,
 * local or slow; without an entry the answer is Unknown.
 */
#include "Platform/Environment/DescriptorMount.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <string>

#include "Platform/File/UniqueFd.h"

namespace VL::Platform {

namespace {

// File systems whose files the kernel reads itself, from a local disk or memory.
constexpr std::array<const char*, 15> LocalTypes = {
    "ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "tmpfs", "ramfs", "overlay", "squashfs",
    "erofs", "iso9660", "vfat", "exfat", "ntfs3",
};

// A small procfs file in one read (fdinfo and mountinfo are made by the kernel on the read).
std::string readProcFile(const std::string& path)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd) return text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Bounds the memory used; the text read so far is still returned.
        if (text.size() > (4u << 20)) break;  // no mount table is that large
    }
    return text;
}

std::optional<int> mountIdOf(int fd)
{
    if (fd < 0) return std::nullopt;
    const std::string info = readProcFile("/proc/self/fdinfo/" + std::to_string(fd));
    const std::string key = "\nmnt_id:";
    // The added newline lets the key match on the first line too, while the key's own newline
    // keeps it from matching inside a line.
    const std::string text = "\n" + info;
    const auto at = text.find(key);
    if (at == std::string::npos) return std::nullopt;
    char* end = nullptr;
    const long id = std::strtol(text.c_str() + at + key.size(), &end, 10);
    // An unmoved `end` means no digits followed the key.
    if (end == text.c_str() + at + key.size() || id <= 0) return std::nullopt;
    return static_cast<int>(id);
}

std::optional<MountEntry> findMount(const std::string& mountInfo, int id)
{
    // Only the line of that mount is parsed: it starts with the id.
    const std::string head = std::to_string(id) + " ";
    std::size_t at = 0;
    while (at < mountInfo.size()) {
        // find() gives npos for a last line without a newline, and min() turns that into the
        // text's end.
        const std::size_t end = std::min(mountInfo.find('\n', at), mountInfo.size());
        // The space in `head` matters: id 36 must not match the line of mount 361.
        if (mountInfo.compare(at, head.size(), head) == 0) {
            auto entries = MountTable::parse(mountInfo.substr(at, end - at));
            if (entries.size() == 1 && entries.front().mountId == id) return entries.front();
        }
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

ImageFileSystem classifyMount(const MountEntry& mount)
{
    // Tested before the type list, so a daemon's mount is never classed as local by its type name.
    if (mount.servedByUserDaemon()) return ImageFileSystem::UserDaemon;
    const bool local = std::any_of(LocalTypes.begin(), LocalTypes.end(),
                                   [&](const char* type) { return mount.fsType == type; });
    // Any type not listed counts as slow, network file systems included.
    return local ? ImageFileSystem::Local : ImageFileSystem::Slow;
}

std::optional<MountEntry> mountOfDescriptor(int fd, pid_t pid)
{
    const auto id = mountIdOf(fd);
    if (!id) return std::nullopt;
    if (auto own = findMount(readProcFile("/proc/self/mountinfo"), *id)) return own;
    // A descriptor received from a process in another mount namespace may lie on a mount absent
    // from our own table. A pid of 0 or less skips this second lookup.
    if (pid > 0) return findMount(readProcFile("/proc/" + std::to_string(pid) + "/mountinfo"), *id);
    return std::nullopt;
}

ImageFileSystem imageFileSystemOf(int fd, pid_t pid)
{
    const auto mount = mountOfDescriptor(fd, pid);
    return mount ? classifyMount(*mount) : ImageFileSystem::Unknown;
}

}  // namespace VL::Platform
