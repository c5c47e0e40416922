/*
 * Reads a small file whole after checking it through its open descriptor, so the checks and the
 * bytes concern the same file. The size is tested twice, from fstat before reading and again as
 * bytes arrive.
 */
#include "Platform/File/ReadConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/File/OpenFile.h"

namespace VL::Platform {

bool isTrusted(const struct stat& info, FileTrust trust)
{
    if (trust == FileTrust::AnyOwner) return true;
    // Mode 0644 passes and 0664 fails, whoever the owner is.
    return (info.st_uid == 0 || info.st_uid == ::geteuid()) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::string> readUpTo(int fd, std::size_t maxBytes)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        // Exactly maxBytes is still accepted. Testing after each chunk limits the excess held in
        // memory to one buffer.
        if (text.size() > maxBytes) return std::nullopt;
    }
}

std::optional<std::string> readConfigFile(const std::filesystem::path& path, std::size_t maxBytes, FileTrust trust)
{
    const UniqueFd fd = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !isTrusted(st, trust) ||
        static_cast<std::size_t>(st.st_size) > maxBytes) {
        return std::nullopt;
    }
    // The cap holds also for a file that grew after fstat.
    return readUpTo(fd.get(), maxBytes);
}

}  // namespace VL::Platform
