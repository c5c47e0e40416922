/*
 * Reads the user, group, session and cgroups of one process from /proc, then compares other pids
 * with that record.
 */
#include "SessionKin.h"

#include "ProcessFacts.h"

namespace VlDriver {

std::optional<SessionKin> SessionKin::of(std::uint32_t pid) {
    SessionKin kin;
    const auto user = readProcessUser(pid);
    if (!user || *user == 0 || !readProcessGroups(pid, kin._group, kin._session)) return std::nullopt;
    kin._user = *user;
    kin._cgroups = readProcessCgroups(pid);
    return kin;
}

bool SessionKin::holds(std::uint32_t pid) const {
    const auto user = readProcessUser(pid);
    if (!user || *user != _user) return false;
    std::uint32_t group = 0, session = 0;
    if (!readProcessGroups(pid, group, session)) return false;
    if (group == _group || session == _session) return true;
    // An empty record never matches: two failed reads would compare equal and take in processes
    // that share nothing but the user.
    return !_cgroups.empty() && readProcessCgroups(pid) == _cgroups;
}

}  // namespace VlDriver
