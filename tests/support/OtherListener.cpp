/*
 * Searches /proc for another process whose fanotify marks can hold opens or program starts on a
 * given file system or mount. The path form asks statx for the device and mount id and passes them
 * on. The other form reads the fdinfo of each fanotify descriptor it can see and returns at the
 * first match.
 */
#include "support/OtherListener.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace fs = std::filesystem;

namespace VL::Test {

std::string otherListenerOf(dev_t device, int mountId, pid_t ours)
{
    // The keys of fdinfo's mark lines: a file system's or an inode's "sdev:", a mount's "mnt_id:".
    char sdev[32];
    // Device 8:1 becomes (8 << 20) | 1, so the key is " sdev:800001 ". The spaces on both sides
    // keep it from matching part of a longer number.
    std::snprintf(sdev, sizeof sdev, " sdev:%x ", static_cast<unsigned>((major(device) << 20) | minor(device)));
    char mnt[32];
    std::snprintf(mnt, sizeof mnt, " mnt_id:%x ", static_cast<unsigned>(mountId));
    std::error_code ec;
    for (const auto& process : fs::directory_iterator("/proc", ec)) {
        const std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == ours || pid == ::getpid()) continue;
        std::error_code fdError;
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", fdError)) {
            std::error_code linkError;
            // A link that cannot be read gives an empty path and is passed over.
            if (fs::read_symlink(fd.path(), linkError).string() != "anon_inode:[fanotify]") continue;
            std::ifstream info(process.path() / "fdinfo" / fd.path().filename());
            for (std::string line; std::getline(info, line);) {
                const auto mask = line.find(" mask:");
                if (line.rfind("fanotify", 0) != 0 || mask == std::string::npos) continue;
                const bool here = line.find(sdev) != std::string::npos ||
                                  (mountId >= 0 && line.find(mnt) != std::string::npos);
                if (!here) continue;
                // The digits start 6 characters after the space of " mask:". Marks that only
                // notify hold nothing, so one of the two permission bits must be set.
                if ((std::stoull(line.substr(mask + 6), nullptr, 16) & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM)) == 0) continue;
                std::ifstream command(process.path() / "cmdline");
                std::string text;
                // Arguments in cmdline end with a NUL, so this takes the first one only.
                std::getline(command, text, '\0');
                return "pid " + name + ": " + text;
            }
        }
    }
    return {};
}

std::string otherListenerOf(const fs::path& path, pid_t ours)
{
    struct statx facts {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &facts) != 0) return {};
    // The kernel says in stx_mask whether it filled the mount id; without it only the device is
    // compared.
    const int mountId = (facts.stx_mask & STATX_MNT_ID) ? static_cast<int>(facts.stx_mnt_id) : -1;
    return otherListenerOf(makedev(facts.stx_dev_major, facts.stx_dev_minor), mountId, ours);
}

}  // namespace VL::Test
