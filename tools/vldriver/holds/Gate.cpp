/*
 * Keeps the agent's processes by pid and pidfd, and decides whether a pid is the agent's own,
 * first from that table, then from the process's image and credentials. A change to the table is
 * made under _mutex and ends in tell(), which passes on the pids still alive. The image and
 * credentials are read from /proc with the lock released.
 */
#include "Gate.h"

#include "FdTarget.h"
#include "Platform/Process/ProcessCredentials.h"

namespace VlDriver {

namespace {

std::string imageOf(std::uint32_t pid) { return linkTarget("/proc/" + std::to_string(pid) + "/exe"); }

std::string folderOf(const std::string& image) {
    const auto slash = image.rfind('/');
    // "/opt/a/svc" gives "/opt/a/"; an unreadable link or a name without a leading "/" gives an
    // empty string, which matches nothing.
    return slash == std::string::npos || image.empty() || image[0] != '/' ? std::string() : image.substr(0, slash + 1);
}

}  // namespace

void Gate::setAgentProcesses(const AgentProcesses& processes) {
    std::string folder;
    for (const auto& [pid, pidfd] : processes) {
        if (!processLives(pidfd.get())) continue;
        folder = folderOf(imageOf(pid));
        if (!folder.empty()) break;
    }
    std::lock_guard lock(_mutex);
    _agent = processes;
    // When no live process showed its image, the folder known before stays in use.
    if (!folder.empty()) _agentFolder = folder;
    tell();
}

void Gate::forgetEnded() {
    std::lock_guard lock(_mutex);
    bool ended = false;
    for (auto it = _agent.begin(); it != _agent.end();) {
        if (processLives(it->second.get())) {
            ++it;
        } else {
            it = _agent.erase(it);
            ended = true;
        }
    }
    if (ended) tell();
}

void Gate::ended(std::uint32_t pid) {
    {
        std::lock_guard lock(_mutex);
        if (_agent.count(pid) == 0) return;
    }
    // Called with the lock released, since forgetEnded() takes the same non-recursive mutex.
    forgetEnded();
}

void Gate::tell() {
    if (!_agentTold) return;
    std::set<std::uint32_t> live;
    for (const auto& [pid, pidfd] : _agent) {
        if (processLives(pidfd.get())) live.insert(pid);
    }
    // Runs with _mutex held: a callback that called isAgentOwn() or forgetEnded() would deadlock.
    _agentTold(live);
}

bool Gate::isAgentOwn(std::uint32_t pid) const {
    std::string folder;
    {
        std::lock_guard lock(_mutex);
        // The open's process is held in it, so a live pidfd of its pid is that very process.
        const auto it = _agent.find(pid);
        if (it != _agent.end() && processLives(it->second.get())) return true;
        folder = _agentFolder;
    }
    if (folder.empty()) return false;
    const std::string image = imageOf(pid);
    // Only files directly in the folder count: with "/opt/a/", "/opt/a/scan" passes and
    // "/opt/a/x/scan" does not.
    if (image.size() <= folder.size() || image.compare(0, folder.size(), folder) != 0 ||
        image.find('/', folder.size()) != std::string::npos) {
        return false;
    }
    // Read after the image: a process that exec'd meanwhile shows its new owner or is gone.
    const auto credentials = VL::Platform::readProcessCredentials(static_cast<pid_t>(pid));
    return credentials && credentials->realUid == 0 && credentials->effectiveUid == 0 &&
           imageOf(pid) == image;
}

}  // namespace VlDriver
