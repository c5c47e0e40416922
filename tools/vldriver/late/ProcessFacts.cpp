#include "ProcessFacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace VlDriver {

namespace {

// A small /proc file in one read; empty when unreadable.
std::string readSmall(const std::string& path) {
    // Plain reads: a process that ends between the open and the read fails with ESRCH, which
    // a stream would throw.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// The fields of the process's stat line after the name, from field 3 on; empty when unreadable.
// Its leader thread's own line (task/<pid>/stat): the parent, group, session and start time are
// the process's, and the kernel does not walk every thread for it as it does for /proc/<pid>/stat
// (milliseconds for a process of tens of thousands of threads, which its user can make).
std::string statFields(std::uint32_t pid) {
    const std::string id = std::to_string(pid);
    const std::string text = readSmall("/proc/" + id + "/task/" + id + "/stat");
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

std::optional<uid_t> readProcessUser(std::uint32_t pid) {
    const std::string text = readSmall("/proc/" + std::to_string(pid) + "/status");
    const auto at = text.find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    char* end = nullptr;
    const unsigned long uid = std::strtoul(text.c_str() + at + 5, &end, 10);
    if (end == text.c_str() + at + 5) return std::nullopt;
    return static_cast<uid_t>(uid);
}

std::string readProcessCgroups(std::uint32_t pid) { return readSmall("/proc/" + std::to_string(pid) + "/cgroup"); }

std::vector<std::uint32_t> listProcesses() {
    std::vector<std::uint32_t> pids;
    DIR* dir = ::opendir("/proc");
    if (!dir) return pids;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        pids.push_back(static_cast<std::uint32_t>(std::strtoul(entry->d_name, nullptr, 10)));
    }
    ::closedir(dir);
    return pids;
}

}  // namespace VlDriver
