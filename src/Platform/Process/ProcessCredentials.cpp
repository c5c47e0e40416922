/*
 * Scans the status file of a process line by line for its user and group ids, and returns them
 * only when both lines were found and parsed.
 */
#include "Platform/Process/ProcessCredentials.h"

#include <fstream>
#include <sstream>
#include <string>

namespace VL::Platform {

namespace {

// "Uid:\t1000\t1000\t1000\t1000": real, effective, saved (the file-system id is not needed).
template <typename Id>
bool parseIds(const std::string& rest, Id& real, Id& effective, Id& saved)
{
    std::istringstream in(rest);
    unsigned long r = 0, e = 0, s = 0;
    // Fewer than three numbers fail the line. The outputs are written only after this test, so a
    // failed line leaves them as they were.
    if (!(in >> r >> e >> s)) return false;
    real = static_cast<Id>(r);
    effective = static_cast<Id>(e);
    saved = static_cast<Id>(s);
    return true;
}

}  // namespace

std::optional<ProcessCredentials> readProcessCredentials(pid_t pid)
{
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) return std::nullopt;
    ProcessCredentials c;
    bool haveUid = false, haveGid = false;
    std::string line;
    // Both flags end the loop early, as nothing after the two lines is needed.
    while (std::getline(in, line) && !(haveUid && haveGid)) {
        if (line.rfind("Uid:", 0) == 0)
            haveUid = parseIds(line.substr(4), c.realUid, c.effectiveUid, c.savedUid);
        else if (line.rfind("Gid:", 0) == 0)
            haveGid = parseIds(line.substr(4), c.realGid, c.effectiveGid, c.savedGid);
    }
    if (!haveUid || !haveGid) return std::nullopt;
    return c;
}

}  // namespace VL::Platform
