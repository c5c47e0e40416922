/*
 * Gathers facts about the running process from /proc/self and system calls and appends them, or
 * other JSON, as text lines to a report file. The caller takes the descriptor table from
 * openDescriptors() and hands it to processFacts(), whose result can then go to report().
 * setReportPath() has to come first, because report() does nothing while the path is empty.
 */
#include "PeerReport.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

extern char** environ;

namespace VL::Peer {

namespace {

std::mutex reportLock;
std::string reportPath;

std::string statusField(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon is part of the match, so "Cap" does not find "CapEff:"; rfind from position 0
        // tests the start of the line only.
        if (line.rfind(name + ":", 0) == 0) {
            // For "NoNewPrivs:" followed by a tab and "0", the name has 10 characters, so the text
            // from index 11 is the tab and "0", and trimming gives "0".
            std::string value = line.substr(name.size() + 1);
            const auto start = value.find_first_not_of(" \t");
            return start == std::string::npos ? std::string() : value.substr(start);
        }
    }
    return {};
}

}  // namespace

void setReportPath(std::string path) { reportPath = std::move(path); }

void report(const nlohmann::json& line) {
    if (reportPath.empty()) return;
    // Environment values and paths may hold bytes that are not UTF-8; the replace handler
    // substitutes them, where the default would throw.
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard lock(reportLock);
    const int fd = ::open(reportPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text, so the loop goes on from the first unwritten
        // byte; an error gives up on the rest.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

nlohmann::json openDescriptors() {
    nlohmann::json fds = nlohmann::json::object();
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    // The listing has a descriptor of its own, which closedir() ends, so it is left out of the
    // result.
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own) continue;
        char target[PATH_MAX] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink() adds no terminator, so the string is built from the returned length. A failed
        // lookup keeps the descriptor, with an empty target.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        fds[std::to_string(fd)] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
    }
    ::closedir(dir);
    return fds;
}

nlohmann::json processFacts(const nlohmann::json& descriptors) {
    std::vector<int> fdNumbers;
    for (const auto& [number, target] : descriptors.items()) fdNumbers.push_back(std::atoi(number.c_str()));
    // The object's keys are ordered as text, with "10" before "2"; this puts the numbers in
    // numeric order.
    std::sort(fdNumbers.begin(), fdNumbers.end());
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    ::getresuid(&ruid, &euid, &suid);
    ::getresgid(&rgid, &egid, &sgid);
    std::vector<gid_t> groups(static_cast<std::size_t>(NGROUPS_MAX));
    const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
    // A failed getgroups() returns -1 and gives an empty list.
    groups.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    nlohmann::json environment = nlohmann::json::object();
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry(*e);
        // Only the first '=' separates, so "A=b=c" becomes "A" with the value "b=c".
        const auto eq = entry.find('=');
        if (eq != std::string::npos) environment[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    char cwd[PATH_MAX] = {};
    const bool haveCwd = ::getcwd(cwd, sizeof cwd) != nullptr;
    return {{"uid", ruid},
            {"euid", euid},
            {"suid", suid},
            {"gid", rgid},
            {"egid", egid},
            {"sgid", sgid},
            {"groups", groups},
            {"sid", ::getsid(0)},
            {"pid", ::getpid()},
            {"NoNewPrivs", statusField("NoNewPrivs")},
            {"CapEff", statusField("CapEff")},
            {"fds", fdNumbers},
            {"fdTargets", descriptors},
            {"environment", environment},
            {"cwd", haveCwd ? std::string(cwd) : std::string()}};
}

}  // namespace VL::Peer
