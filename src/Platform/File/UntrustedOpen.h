#pragma once
// Opening a path that came from outside the agent: from a process (its image path), from the
// driver, from the file system or from a file another program wrote. The path may name a
// FIFO, a device, a link or a file swapped between two calls, so the open never blocks, never
// takes a controlling terminal and never follows a link at any level, and every fact about
// the file is taken from the one descriptor it returns (fstat it, read it, hash it; never
// look the path up again).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

#include "Platform/File/UniqueFd.h"

namespace VL::Platform {

// What the descriptor turned out to be.
enum class OpenedKind {
    Failed,     // nothing opened: `error` tells why (ELOOP: a link on the way)
    Regular,    // a regular file: safe to read
    Directory,
    Special,    // FIFO, socket, character or block device: never read it
};

struct UntrustedFile {
    UniqueFd fd;  // held for every kind but Failed
    OpenedKind kind = OpenedKind::Failed;
    struct stat info {};  // fstat of `fd` (zeroes when Failed)
    int error = 0;        // errno of the failed open or fstat

    bool regular() const { return kind == OpenedKind::Regular; }
};

// Opens `path` (absolute, or relative to `dirFd` when given) read-only with
// O_NONBLOCK|O_NOCTTY|O_CLOEXEC and no link followed on any level (openat2 with
// RESOLVE_NO_SYMLINKS; where the kernel lacks it or a seccomp filter refuses the call, which
// is probed once per process, O_NOFOLLOW on the last part only). The
// descriptor keeps O_NONBLOCK: reads of a regular file never see it. `extraFlags` may add
// O_DIRECTORY or O_NOATIME (dropped again when the file is not the caller's).
UntrustedFile openUntrusted(const std::filesystem::path& path, int extraFlags = 0, int dirFd = AT_FDCWD);

// A path descriptor (O_PATH|O_NOFOLLOW|O_CLOEXEC) of `path`, no link followed on any level: it
// names the file without opening it, so no file system's open or read runs, and a FIFO or
// device cannot block. Relative to `dirFd` when given; with `stayOnMount`, the path is
// resolved beneath `dirFd` on its mount only (no "..", no mount crossed: openat2's
// RESOLVE_BENEATH|RESOLVE_NO_XDEV; EOPNOTSUPP where the kernel lacks openat2). Invalid with
// errno set when it fails.
UniqueFd openPathNoLinks(const std::filesystem::path& path, int dirFd = AT_FDCWD, bool stayOnMount = false);

// The same checks for a descriptor from elsewhere (one the driver sent, /proc/<pid>/exe):
// fstat and classify, the descriptor taken over.
UntrustedFile classifyDescriptor(UniqueFd fd);

// Opens the image a process runs: /proc/<pid>/exe, which names the executed inode whether
// its path was unlinked, renamed over or replaced since. The magic link is the point here,
// so it is followed; the result is still checked to be a regular file.
UntrustedFile openProcessImage(pid_t pid);

}  // namespace VL::Platform
