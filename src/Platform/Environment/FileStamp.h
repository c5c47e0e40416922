#pragma once
// The identity and change times of one file as they are now (or why it has none), to tell
// whether a file read earlier is still the one that would be read. A link is judged as itself
// (lstat), like the readers that never follow one; `followed` is for readers that do, and
// `ofDescriptor` for a file already open.
//
// File times come from a coarse clock: two changes within one of its ticks leave the same
// times. A stamp taken within that window after the file's last change is therefore not
// settled, and a cache built on it must read the file again.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace VL::Platform {

struct FileStamp {
    static FileStamp of(const std::filesystem::path& path);
    static FileStamp followed(const std::filesystem::path& path);
    static FileStamp ofDescriptor(int fd);

    // The same file in the same state; when each stamp was taken does not count.
    bool operator==(const FileStamp& other) const;
    // The file's last change lies at least the settle window before the stamp, so a later
    // change cannot share its times (a missing file always is).
    bool settled() const;

    // The settle window of every stamp of the process: 100 ms, far above the kernel's file-time
    // tick. Tests set it to say "settled" or "not settled" without waiting on the clock.
    static std::chrono::nanoseconds settleWindow();
    static void setSettleWindow(std::chrono::nanoseconds window);

    int error = 0;  // errno of the lstat, 0 when the file is there
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    off_t size = 0;
    std::int64_t modified = 0;  // ns since 1970
    std::int64_t changed = 0;   // ns since 1970
    std::int64_t takenAt = 0;   // ns since 1970, after the lstat returned
};

}  // namespace VL::Platform
