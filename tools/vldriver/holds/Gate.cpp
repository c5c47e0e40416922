#include "Gate.h"

#include "FdTarget.h"
#include "Platform/Process/ProcessCredentials.h"

namespace VlDriver {

namespace {

std::string imageOf(std::uint32_t pid) { return linkTarget("/proc/" + std::to_string(pid) + "/exe"); }

std::string folderOf(const std::string& image) {
    const auto slash = image.rfind('/');
    return slash == std::string::npos || image.empty() || image[0] != '/' ? std::string() : image.substr(0, slash + 1);
}

}  // namespace

void Gate::setAgentProcesses(const std::set<std::uint32_t>& pids) {
    std::string folder;
    for (std::uint32_t pid : pids) {
        folder = folderOf(imageOf(pid));
        if (!folder.empty()) break;
    }
    std::lock_guard lock(_mutex);
    _agent = pids;
    if (!folder.empty()) _agentFolder = folder;
    if (_agentTold) _agentTold(pids);
}

bool Gate::isAgentOwn(std::uint32_t pid) const {
    std::string folder;
    {
        std::lock_guard lock(_mutex);
        if (_agent.count(pid) != 0) return true;
        folder = _agentFolder;
    }
    if (folder.empty()) return false;
    const std::string image = imageOf(pid);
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
