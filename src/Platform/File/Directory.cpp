/*
 * Opens directories and files by descriptor and reports what they are. Opening a directory ends in
 * Directory::adopt, which hands the descriptor to a DIR stream, and opening a file ends in
 * keepRegular, which checks the opened object. openRegularFileBeneath combines both, stepping down
 * one component at a time. The optional error argument receives errno, or 0 on success.
 */
#include "Platform/File/Directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace VL::Platform {

namespace {

// f_type values of the file systems Windows writes (linux/magic.h and the drivers).
constexpr std::uint64_t MsdosMagic = 0x4d44;
constexpr std::uint64_t ExfatMagic = 0x2011BAB0;
constexpr std::uint64_t NtfsMagic = 0x5346544e;
constexpr std::uint64_t Ntfs3Magic = 0x7366746e;
constexpr std::uint64_t FuseMagic = 0x65735546;  // ntfs-3g and exfat-fuse

constexpr int FileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// Has no O_NOFOLLOW, so a walk's root may be reached through a link; openChild adds the flag for
// everything below.
constexpr int DirectoryFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;

void setError(int* error, int value)
{
    if (error) *error = value;
}

FileStatus fromStat(const struct stat& info)
{
    // Kind stays Other for FIFOs, sockets and devices, which none of the tests match.
    FileStatus s;
    if (S_ISDIR(info.st_mode)) s.kind = FileStatus::Kind::Directory;
    else if (S_ISREG(info.st_mode)) s.kind = FileStatus::Kind::Regular;
    else if (S_ISLNK(info.st_mode)) s.kind = FileStatus::Kind::Symlink;
    s.device = static_cast<std::uint64_t>(info.st_dev);
    s.inode = static_cast<std::uint64_t>(info.st_ino);
    s.uid = static_cast<std::uint32_t>(info.st_uid);
    s.size = static_cast<std::uint64_t>(info.st_size);
    return s;
}

// A signal can interrupt an open that waits, so EINTR means try again; any other failure leaves
// errno for the caller to read.
int openAtRetrying(int dirFd, const char* name, int flags)
{
    int fd = -1;
    do {
        fd = ::openat(dirFd, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Keeps the descriptor only when it is a regular file.
UniqueFd keepRegular(int raw, int* error)
{
    UniqueFd fd(raw);
    if (!fd) {
        setError(error, errno);
        return fd;
    }
    // The check uses the open descriptor, not the name, so replacing the name afterwards cannot
    // change what was checked. A refused descriptor is closed by its UniqueFd.
    const auto status = statusOf(fd.get(), error);
    if (!status) return {};
    if (status->kind != FileStatus::Kind::Regular) {
        setError(error, EINVAL);
        return {};
    }
    setError(error, 0);
    return fd;
}

}  // namespace

std::optional<FileStatus> statusOf(int fd, int* error)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        setError(error, errno);
        return std::nullopt;
    }
    setError(error, 0);
    return fromStat(info);
}

std::optional<FileStatus> statusAt(int dirFd, const std::string& name, int* error)
{
    struct stat info {};
    if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        setError(error, errno);
        return std::nullopt;
    }
    setError(error, 0);
    return fromStat(info);
}

Directory::~Directory()
{
    if (_dir) ::closedir(_dir);
}

Directory::Directory(Directory&& other) noexcept : _dir(other._dir)
{
    // Without this both objects would close the same stream.
    other._dir = nullptr;
}

Directory& Directory::operator=(Directory&& other) noexcept
{
    if (this != &other) {
        // The stream held so far is closed first, or its descriptor would leak; the
        // self-assignment test keeps it from closing the stream it is about to take.
        if (_dir) ::closedir(_dir);
        _dir = other._dir;
        other._dir = nullptr;
    }
    return *this;
}

// Takes ownership of the descriptor in every case: the stream closes it later, or it is closed
// here when no stream can be made.
Directory Directory::adopt(int fd, int* error)
{
    if (fd < 0) {
        setError(error, errno);
        return {};
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // Saved before close, which may overwrite errno.
        setError(error, errno);
        ::close(fd);
        return {};
    }
    setError(error, 0);
    return Directory(dir);
}

Directory Directory::open(const std::filesystem::path& path, int* error)
{
    return adopt(openAtRetrying(AT_FDCWD, path.c_str(), DirectoryFlags), error);
}

Directory Directory::openChild(const std::string& name, int* error) const
{
    if (!_dir) {
        setError(error, EBADF);
        return {};
    }
    return adopt(openAtRetrying(fd(), name.c_str(), DirectoryFlags | O_NOFOLLOW), error);
}

// The stream keeps ownership, so callers must not close this descriptor; it is -1 for an empty
// Directory.
int Directory::fd() const
{
    return _dir ? ::dirfd(_dir) : -1;
}

bool Directory::next(std::string& name, int* error)
{
    setError(error, 0);
    if (!_dir) return false;
    for (;;) {
        // readdir returns null both at the end and on failure. Only errno tells them apart, and it
        // is not reset at the end, so it must be cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(_dir);
        if (!entry) {
            setError(error, errno);
            return false;
        }
        const std::string text = entry->d_name;
        if (text == "." || text == "..") continue;
        name = text;
        return true;
    }
}

UniqueFd openRegularFileAt(int dirFd, const std::string& name, int* error)
{
    return keepRegular(openAtRetrying(dirFd, name.c_str(), FileFlags), error);
}

UniqueFd openRegularFile(const std::filesystem::path& path, int* error)
{
    return keepRegular(openAtRetrying(AT_FDCWD, path.c_str(), FileFlags), error);
}

UniqueFd openRegularFileBeneath(const Directory& base, const std::filesystem::path& relative, int* error)
{
    std::vector<std::string> parts;
    for (const auto& part : relative) {
        const std::string text = part.string();
        if (text.empty() || text == "." || text == "/") continue;
        // ".." would climb out of the base without any link, so it is refused before anything is
        // opened.
        if (text == "..") {
            setError(error, EINVAL);
            return {};
        }
        parts.push_back(text);
    }
    if (parts.empty() || !base.valid()) {
        setError(error, EINVAL);
        return {};
    }
    Directory current;
    const Directory* at = &base;
    // Opens all components but the last as directories: "a/b/f" opens a, then b inside a, and
    // leaves f for the file open.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        Directory child = at->openChild(parts[i], error);
        if (!child.valid()) return {};
        // The child is already open when this assignment closes its parent. The base belongs to
        // the caller and is never closed here.
        current = std::move(child);
        at = &current;
    }
    return openRegularFileAt(at->fd(), parts.back(), error);
}

std::optional<std::string> readLinkAt(int dirFd, const std::string& name)
{
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlinkat(dirFd, name.c_str(), buffer.data(), buffer.size());
    // readlinkat cuts long targets silently, so a completely filled buffer may hold a partial
    // target and is refused; the longest accepted one has 4095 bytes.
    if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

bool isWindowsFileSystem(int fd)
{
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return false;
    // The type of f_type varies by platform; going through 32 bits stops a negative value from
    // being sign-extended and missing its constant.
    const auto type = static_cast<std::uint64_t>(static_cast<std::uint32_t>(info.f_type));
    return type == MsdosMagic || type == ExfatMagic || type == NtfsMagic || type == Ntfs3Magic || type == FuseMagic;
}

}  // namespace VL::Platform
