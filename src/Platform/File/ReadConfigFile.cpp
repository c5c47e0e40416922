#include "Platform/File/ReadConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/File/OpenFile.h"

namespace VL::Platform {

namespace {

bool trusted(const struct stat& st, FileTrust trust)
{
    if (trust == FileTrust::AnyOwner) return true;
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::optional<std::string> readConfigFile(const std::filesystem::path& path, std::size_t maxBytes, FileTrust trust)
{
    const UniqueFd fd = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !trusted(st, trust) ||
        static_cast<std::size_t>(st.st_size) > maxBytes) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // The file grew after fstat.
        if (text.size() > maxBytes) return std::nullopt;
    }
    return text;
}

}  // namespace VL::Platform
