#include "ProcessFacts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace VlDriver {

namespace {

// The fields of /proc/<pid>/stat after the name, from field 3 on; empty when unreadable.
std::string statFields(std::uint32_t pid) {
    // Plain reads: a process that ends between the open and the read fails with ESRCH, which
    // a stream would throw.
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[1024];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got <= 0) return {};
    const std::string text(buffer, static_cast<std::size_t>(got));
    // The name (field 2) may hold spaces and parentheses: the fields after it follow the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    return text.substr(close + 1);
}

}  // namespace

bool readProcessStat(std::uint32_t pid, std::uint32_t& parent, std::uint64_t& startTime) {
    std::istringstream rest(statFields(pid));
    std::string field;
    // Field 3 is the state, 4 the parent, 22 the start time.
    for (int index = 3; index <= 22 && rest >> field; ++index) {
        if (index == 4) parent = static_cast<std::uint32_t>(std::strtoul(field.c_str(), nullptr, 10));
        if (index == 22) {
            startTime = std::strtoull(field.c_str(), nullptr, 10);
            return true;
        }
    }
    return false;
}

bool readProcessGroups(std::uint32_t pid, std::uint32_t& group, std::uint32_t& session) {
    std::istringstream rest(statFields(pid));
    std::string state, parent;
    return static_cast<bool>(rest >> state >> parent >> group >> session);
}

}  // namespace VlDriver
