#include "Platform/File/UntrustedOpen.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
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

long openat2NoLinks(int dirFd, const char* path, std::uint64_t flags)
{
    open_how how{};
    how.flags = flags;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = -1;
    do {
        fd = ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

enum class Openat2 { Unknown, Usable, Missing };

// Written by whichever thread probes first (probing twice gives the same answer).
std::atomic<Openat2> openat2State{Openat2::Unknown};

// Whether openat2 works here: an old kernel has none (ENOSYS), a seccomp filter may refuse the
// call itself (EPERM or any errno it likes). Probed once with an open no file can refuse: the
// root folder as a path descriptor (no permission, security module or fanotify check applies).
bool openat2Usable()
{
    Openat2 state = openat2State.load(std::memory_order_acquire);
    if (state == Openat2::Unknown) {
        const long fd = openat2NoLinks(AT_FDCWD, "/", O_PATH | O_CLOEXEC);
        state = fd >= 0 ? Openat2::Usable : Openat2::Missing;
        if (fd >= 0) ::close(static_cast<int>(fd));
        openat2State.store(state, std::memory_order_release);
    }
    return state == Openat2::Usable;
}

// Opens with no link followed on any level; where openat2 is missing, O_NOFOLLOW guards the
// last part only. Any refusal of a real open (EPERM, EACCES, ELOOP...) is that open's answer.
int openNoLinks(int dirFd, const char* path, int flags)
{
    if (openat2Usable()) {
        const long fd = openat2NoLinks(dirFd, path, static_cast<std::uint64_t>(flags));
        // ENOSYS is never a file's answer: a filter installed since the probe took the call.
        if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
        openat2State.store(Openat2::Missing, std::memory_order_release);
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

UniqueFd openPathNoLinks(const std::filesystem::path& path, int dirFd, bool stayOnMount)
{
    if (path.empty()) {
        errno = ENOENT;
        return UniqueFd();
    }
    constexpr int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    if (!stayOnMount) return UniqueFd(openNoLinks(dirFd, path.c_str(), flags));
    if (!openat2Usable()) {
        errno = EOPNOTSUPP;
        return UniqueFd();
    }
    open_how how{};
    how.flags = flags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH | RESOLVE_NO_XDEV;
    long fd = -1;
    do {
        fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return UniqueFd(static_cast<int>(fd));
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
