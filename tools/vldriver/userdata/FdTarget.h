#pragma once
// What a link under /proc names (a descriptor of this process, a process's image), as readlink
// gives it; empty when unreadable. Nothing is opened: a link to a program file never becomes
// an open the driver itself would have to answer.
#include <unistd.h>

#include <string>

namespace VlDriver {

inline std::string linkTarget(const std::string& link) {
    char buffer[4096];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

inline std::string fdTarget(int fd) { return linkTarget("/proc/self/fd/" + std::to_string(fd)); }

}  // namespace VlDriver
