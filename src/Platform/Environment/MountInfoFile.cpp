/*
 * Reads a whole mount table into memory under caps and has MountTable::parse turn it into entries.
 * The readers by path and by process id end in readMountInfoAt, which works on an open descriptor.
 * A read error or a passed cap gives nullopt, never a partial table.
 */
#include "Platform/Environment/MountInfoFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "Platform/File/UniqueFd.h"

namespace VL::Platform {

std::optional<std::vector<MountEntry>> readMountInfo(const std::filesystem::path& file)
{
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    return readMountInfoAt(fd.get());
}

std::optional<std::vector<MountEntry>> readMountInfoAt(int fd)
{
    std::string text;
    std::string buffer(1u << 16, '\0');
    std::size_t lines = 0;
    // pread starts at offset 0 and leaves the descriptor's own offset alone, so the same
    // descriptor can be read again and again.
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        at += n;
        // Counts within the n bytes just read, as the rest of the buffer may hold bytes of an
        // earlier read.
        lines += static_cast<std::size_t>(std::count(buffer.begin(), buffer.begin() + n, '\n'));
        text.append(buffer, 0, static_cast<std::size_t>(n));
        // Checked after each piece, so the text passes the byte cap by at most one buffer of 64
        // KiB before it is dropped.
        if (text.size() > MaxMountInfoBytes || lines > MaxMountInfoLines) return std::nullopt;
    }
    return MountTable::parse(text);
}

std::optional<std::vector<MountEntry>> readMountInfoAt(int fd, std::size_t maxMounts)
{
    std::string text;
    std::string buffer(1u << 16, '\0');
    std::size_t lines = 0;
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        at += n;
        lines += static_cast<std::size_t>(std::count(buffer.begin(), buffer.begin() + n, '\n'));
        text.append(buffer, 0, static_cast<std::size_t>(n));
        // Each mount is one line: with maxMounts 3, three newlines pass and the fourth gives
        // nullopt.
        if (lines > maxMounts || text.size() > MaxMountInfoBytes) return std::nullopt;
    }
    return MountTable::parse(text);
}

std::optional<std::vector<MountEntry>> readMountInfoOf(pid_t pid)
{
    if (pid <= 0) return std::nullopt;
    return readMountInfo("/proc/" + std::to_string(pid) + "/mountinfo");
}

}  // namespace VL::Platform
