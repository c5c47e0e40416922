#include "Platform/File/UntrustedOpen.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace VL::Platform {

namespace {

constexpr int kBaseFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

int retryOpen(int dirFd, const char* path, int flags)
{
    int fd = -1;
    do {
        fd = ::openat(dirFd, path, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// openat2 with RESOLVE_NO_SYMLINKS; -1 with errno ENOSYS where the kernel has none.
int openNoLinks(int dirFd, const char* path, int flags)
{
    static bool missing = false;
    if (!missing) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags);
        how.resolve = RESOLVE_NO_SYMLINKS;
        long fd = -1;
        do {
            fd = ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
        // ENOSYS: an old kernel; EPERM: a seccomp filter that refuses the call.
        missing = true;
    }
    return retryOpen(dirFd, path, flags | O_NOFOLLOW);
}

OpenedKind kindOf(mode_t mode)
{
    if (S_ISREG(mode)) return OpenedKind::Regular;
    if (S_ISDIR(mode)) return OpenedKind::Directory;
    return OpenedKind::Special;
}

}  // namespace

UntrustedFile classifyDescriptor(UniqueFd fd)
{
    UntrustedFile result;
    if (!fd) {
        result.error = EBADF;
        return result;
    }
    if (::fstat(fd.get(), &result.info) != 0) {
        result.error = errno;
        result.info = {};
        return result;
    }
    result.kind = kindOf(result.info.st_mode);
    result.fd = std::move(fd);
    return result;
}

UntrustedFile openUntrusted(const std::filesystem::path& path, int extraFlags, int dirFd)
{
    UntrustedFile result;
    if (path.empty()) {
        result.error = ENOENT;
        return result;
    }
    int flags = kBaseFlags | (extraFlags & (O_DIRECTORY | O_NOATIME));
    int fd = openNoLinks(dirFd, path.c_str(), flags);
    // O_NOATIME is refused for files the caller does not own; it is only a courtesy.
    if (fd < 0 && errno == EPERM && (flags & O_NOATIME) != 0) fd = openNoLinks(dirFd, path.c_str(), flags & ~O_NOATIME);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    return classifyDescriptor(UniqueFd(fd));
}

UntrustedFile openProcessImage(pid_t pid)
{
    UntrustedFile result;
    if (pid <= 0) {
        result.error = ESRCH;
        return result;
    }
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const int fd = retryOpen(AT_FDCWD, link.c_str(), kBaseFlags);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    return classifyDescriptor(UniqueFd(fd));
}

}  // namespace VL::Platform
