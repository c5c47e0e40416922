#pragma once
// Walking a directory tree without following symbolic links: every directory and file below a
// root is opened relative to its parent's open descriptor with O_NOFOLLOW, so a link, or a
// folder renamed or replaced while the walk runs, can never lead it out of the tree. Files are
// opened without blocking (a FIFO or a file under someone's lease never hangs the walk) and
// kept only when they are regular files.
#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/File/UniqueFd.h"

namespace VL::Platform {

// The facts of one file system object as fstat gives them.
struct FileStatus {
    enum class Kind { Directory, Regular, Symlink, Other };
    Kind kind = Kind::Other;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t uid = 0;
    std::uint64_t size = 0;
};

// fstat of an open descriptor; nullopt (error set to errno) when it fails.
std::optional<FileStatus> statusOf(int fd, int* error = nullptr);
// The object `name` in the directory `dirFd` itself (a link is reported as a link).
std::optional<FileStatus> statusAt(int dirFd, const std::string& name, int* error = nullptr);

// One open directory and its entries.
class Directory {
public:
    Directory() = default;
    ~Directory();
    Directory(Directory&& other) noexcept;
    Directory& operator=(Directory&& other) noexcept;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    // A walk's root: the path is resolved as given (links in it are followed).
    static Directory open(const std::filesystem::path& path, int* error = nullptr);
    // A subdirectory of this one; fails (ELOOP or ENOTDIR) for a link or anything else.
    Directory openChild(const std::string& name, int* error = nullptr) const;

    bool valid() const { return _dir != nullptr; }
    int fd() const;
    // The next entry's name, "." and ".." left out; false at the end or when reading failed
    // (error then gets errno, else 0).
    bool next(std::string& name, int* error = nullptr);

private:
    explicit Directory(DIR* dir) : _dir(dir) {}
    static Directory adopt(int fd, int* error);

    DIR* _dir = nullptr;
};

// Opens a regular file of a directory for reading (O_NOFOLLOW, O_NONBLOCK, O_NOCTTY); anything
// that is not a regular file once open fails with EINVAL (error gets errno).
UniqueFd openRegularFileAt(int dirFd, const std::string& name, int* error = nullptr);
// The same for a path whose last component must not be a link.
UniqueFd openRegularFile(const std::filesystem::path& path, int* error = nullptr);
// A path below an open directory, each component opened with O_NOFOLLOW; nullopt-like empty
// result when a component is a link, missing or not a directory.
UniqueFd openRegularFileBeneath(const Directory& base, const std::filesystem::path& relative, int* error = nullptr);

// The target text of a link in a directory; nullopt when it is no link.
std::optional<std::string> readLinkAt(int dirFd, const std::string& name);

// Whether the file system holding an open object is one Windows writes (FAT, exFAT, NTFS,
// also through FUSE), where its folder names such as "$Recycle.Bin" have their meaning.
bool isWindowsFileSystem(int fd);

}  // namespace VL::Platform
