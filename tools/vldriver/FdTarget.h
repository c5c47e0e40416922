#pragma once
// What a descriptor of this process refers to, as /proc/self/fd shows it; empty when unreadable.
#include <unistd.h>

#include <string>

namespace VlDriver {

inline std::string fdTarget(int fd) {
    char buffer[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace VlDriver
