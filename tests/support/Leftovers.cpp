#include "support/Leftovers.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace VL::Test {

namespace {

// Field 22 of /proc/<pid>/stat; the command name (field 2) may hold spaces and parentheses.
std::optional<std::string> startTimeOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i) {
        if (!(fields >> field)) return std::nullopt;
    }
    return field;
}

// Whether the pids /proc shows are the machine's: a process in a pid namespace of its own (a
// test's sandbox with its own /proc) would take every other creator for gone. The kernel gives
// the initial pid namespace a fixed inode number (PROC_PID_INIT_INO).
bool seesTheMachinesPids() {
    constexpr ino_t InitialPidNamespace = 0xEFFFFFFCu;
    struct stat own {};
    return ::stat("/proc/self/ns/pid", &own) == 0 && own.st_ino == InitialPidNamespace;
}

bool digits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> creatorMarkOf(pid_t pid) {
    const auto start = startTimeOf(pid);
    if (!start) return std::nullopt;
    return std::to_string(pid) + "-" + *start;
}

// "0-0", never swept, from a pid namespace of its own: its pids mean other processes outside.
std::string creatorMark()
{
    if (!seesTheMachinesPids()) return "0-0";
    return creatorMarkOf(::getpid()).value_or(std::to_string(::getpid()) + "-0");
}

bool creatorGone(const std::string& mark) {
    const auto dash = mark.find('-');
    if (dash == std::string::npos || !digits(mark.substr(0, dash)) || !digits(mark.substr(dash + 1))) return false;
    if (dash > 9 || mark.size() - dash > 20) return false;  // no pid or tick count is longer
    // Asked each time: a fork may have entered a pid namespace of its own since.
    if (mark.substr(0, dash) == "0" || !seesTheMachinesPids()) return false;
    const auto now = creatorMarkOf(static_cast<pid_t>(std::stol(mark.substr(0, dash))));
    return !now || *now != mark;
}

void detachMountsBelow(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    const std::string base = folder.string();
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        if (point == base || point.rfind(base + "/", 0) == 0) found.push_back(point);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& point : found) ::umount2(point.c_str(), MNT_DETACH);
}

int sweepFolders(const std::filesystem::path& base, const std::string& prefix) {
    int removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        const auto dot = name.find('.', prefix.size());
        if (dot == std::string::npos) continue;
        if (!creatorGone(name.substr(prefix.size(), dot - prefix.size()))) continue;
        std::error_code kind;
        if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
        detachMountsBelow(it->path());
        std::error_code gone;
        std::filesystem::remove_all(it->path(), gone);
        if (!gone) ++removed;
    }
    return removed;
}

}  // namespace VL::Test
