#include "LateEnd.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Fd.h"
#include "ProcessFacts.h"
#include "SessionKin.h"

namespace VlDriver {

namespace {

// A start time is in clock ticks: a fork and the start it gave lie within a tick or two.
constexpr std::int64_t SameStartNs = 30'000'000;

void signal(int pidfd, int number) { ::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0); }

// The children /proc shows for every thread of `pid` now.
std::vector<std::uint32_t> childrenNow(std::uint32_t pid) {
    std::vector<std::uint32_t> found;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return found;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/children");
        for (std::uint32_t child = 0; in >> child;) found.push_back(child);
    }
    ::closedir(dir);
    return found;
}

std::int64_t monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000ll + now.tv_nsec;
}

// CLOCK_BOOTTIME minus CLOCK_MONOTONIC: what a suspend put between the connector's times and
// /proc's start times.
std::int64_t suspendedNs() {
    timespec boot{}, mono{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    return (boot.tv_sec - mono.tv_sec) * 1'000'000'000ll + (boot.tv_nsec - mono.tv_nsec);
}

// Whether a process that started at `started` (in ticks) began since the exec at `execNs` (0:
// unknown, then since `startTime`, the refused process's own start). A fork record tells to the
// nanosecond; a start time only to a tick, so one of the exec's own tick is not taken: a process
// its maker forked just before the exec is not the refused image's doing.
bool begunSinceExec(const ProcessTree& tree, std::uint32_t pid, std::uint64_t started, std::int64_t execNs,
                    std::int64_t suspended, std::int64_t tick, std::uint64_t startTime) {
    if (execNs == 0) return started >= startTime;
    const std::int64_t startNs = static_cast<std::int64_t>(started) * tick;
    const auto link = tree.linkOf(pid);
    if (link && link->alive &&
        std::llabs(startNs - (static_cast<std::int64_t>(link->forkedAtNs) + suspended)) <= SameStartNs) {
        return static_cast<std::int64_t>(link->forkedAtNs) >= execNs;
    }
    return startNs >= execNs + suspended;
}

// Whether a process that started at `started` began before the refused one was killed at
// `killedNs` (0: here and now): what its user starts later beside it (the next command of its
// shell) is not its doing. Its tree's processes are, whenever they fork.
bool begunBeforeKill(const ProcessTree& tree, std::uint32_t pid, std::uint64_t started, std::int64_t killedNs,
                     std::int64_t suspended, std::int64_t tick) {
    if (killedNs == 0) return true;
    const std::int64_t startNs = static_cast<std::int64_t>(started) * tick;
    const auto link = tree.linkOf(pid);
    if (link && link->alive &&
        std::llabs(startNs - (static_cast<std::int64_t>(link->forkedAtNs) + suspended)) <= SameStartNs) {
        return static_cast<std::int64_t>(link->forkedAtNs) <= killedNs;
    }
    return startNs <= killedNs + suspended;
}

// Stops and adds the processes of `kin` not yet among `members`, begun since the exec and before
// the kill; whether it found any.
bool gatherKin(const SessionKin& kin, const ProcessTree& tree, std::int64_t execNs, std::int64_t killedNs, std::int64_t suspended,
               std::int64_t tick, std::uint64_t startTime, std::set<std::uint32_t>& members,
               std::map<std::uint32_t, Fd>& alive) {
    bool found = false;
    for (std::uint32_t pid : listProcesses()) {
        if (members.count(pid) != 0 || members.size() >= LateEnd::MaxProcesses) continue;
        std::uint32_t parent = 0;
        std::uint64_t started = 0;
        if (!readProcessStat(pid, parent, started) || !begunSinceExec(tree, pid, started, execNs, suspended, tick, startTime)) {
            continue;
        }
        // The pidfd first, then the facts: they are then of the process it names.
        Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
        if (!fd.valid() || !readProcessStat(pid, parent, started) ||
            !begunSinceExec(tree, pid, started, execNs, suspended, tick, startTime) ||
            !begunBeforeKill(tree, pid, started, killedNs, suspended, tick) || !kin.holds(pid)) {
            continue;
        }
        signal(fd.get(), SIGSTOP);
        members.insert(pid);
        alive.emplace(pid, std::move(fd));
        found = true;
    }
    return found;
}

}  // namespace

RefusedStart RefusedStart::of(std::uint32_t pid, std::uint64_t startTime) {
    RefusedStart refused;
    refused.pid = pid;
    refused.startTime = startTime;
    std::uint64_t ownStart = 0;
    readProcessStat(pid, refused.parent, ownStart);
    const auto user = readProcessUser(pid);
    if (!user || !readProcessGroups(pid, refused.group, refused.session)) refused.parent = 0;
    refused.user = user.value_or(0);
    refused.kin = SessionKin::of(pid);
    return refused;
}

std::size_t LateEnd::end(ProcessTree& tree, const RefusedStart& refused, int pidfd) {
    const std::uint32_t pid = refused.pid;
    const std::uint64_t startTime = refused.startTime;
    std::int64_t killedNs = static_cast<std::int64_t>(refused.killedNs);
    if (pidfd >= 0) {
        signal(pidfd, SIGKILL);
        killedNs = monotonicNs();
    }
    const std::int64_t tick = 1'000'000'000ll / ::sysconf(_SC_CLK_TCK);
    const std::int64_t suspended = suspendedNs();
    // What the process forked before this exec is not the refused image's doing (0: unknown).
    const std::int64_t execNs = static_cast<std::int64_t>(refused.execNs);
    // What it cloned as its parent's child (CLONE_PARENT) lies beside it: a child of its parent
    // in its own process group and session, started since its exec.
    std::uint32_t origin = refused.parent;
    if (const auto link = tree.linkOf(pid); origin == 0 && link) origin = link->parent;
    const std::uint32_t group = refused.group, session = refused.session;
    const bool grouped = origin != 0 && refused.parent != 0;
    // Its user's processes begun since its exec (that unknown: since it began) in its session,
    // group or cgroup, wherever their parents are.
    const auto& kin = refused.kin;
    // Every process of the tree: alive ones with their pidfd, dead ones (seen ended) only to
    // reach what they left behind; the refused one is dead (its pid may be another's by now).
    std::map<std::uint32_t, Fd> alive;
    std::set<std::uint32_t> members{pid};
    std::set<std::uint32_t> ended{pid};
    // Stopped, none forks any more: a round that finds nobody new has found them all (a fork
    // made before its parent stopped shows in /proc, if not in the connector's records yet).
    bool grew = true;
    for (int round = 0; round < MaxRounds && grew && members.size() < MaxProcesses; ++round) {
        grew = false;
        tree.drainElsewhere();
        const auto recorded = tree.children();
        const std::set<std::uint32_t> parents = members;
        for (std::uint32_t parent : parents) {
            std::set<std::uint32_t> candidates;
            // What lives under an ended one's pid now is not its child.
            if (ended.count(parent) == 0) {
                for (std::uint32_t child : childrenNow(parent)) candidates.insert(child);
            }
            if (const auto it = recorded.find(parent); it != recorded.end()) candidates.insert(it->second.begin(), it->second.end());
            for (std::uint32_t child : candidates) {
                if (members.count(child) != 0 || members.size() >= MaxProcesses) continue;
                const auto link = tree.linkOf(child);
                Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(child), 0)));
                if (link && link->parent == parent && (!link->alive || !fd.valid())) {
                    if (static_cast<std::int64_t>(link->forkedAtNs) < execNs) continue;
                    // Ended: its pid may be another process's now, but its orphans are the tree's.
                    members.insert(child);
                    ended.insert(child);
                    grew = true;
                    continue;
                }
                std::uint32_t parentNow = 0;
                std::uint64_t started = 0;
                if (!fd.valid() || !readProcessStat(child, parentNow, started) || started < startTime) continue;
                const std::int64_t startNs = static_cast<std::int64_t>(started) * tick;
                const bool forkSeen = link && link->alive && link->parent == parent &&
                                      std::llabs(startNs - (static_cast<std::int64_t>(link->forkedAtNs) + suspended)) <= SameStartNs;
                if (parentNow != parent && !forkSeen) continue;
                // Made before the exec: the fork record tells to the nanosecond, a start time to a tick.
                const bool before = forkSeen ? static_cast<std::int64_t>(link->forkedAtNs) < execNs
                                             : startNs + tick < execNs + suspended;
                if (before) continue;
                signal(fd.get(), SIGSTOP);
                members.insert(child);
                grew = true;
                alive.emplace(child, std::move(fd));
            }
        }
        if (kin) grew = gatherKin(*kin, tree, execNs, killedNs, suspended, tick, startTime, members, alive) || grew;
        if (!grouped || members.size() >= MaxProcesses) continue;
        std::set<std::uint32_t> beside;
        for (std::uint32_t child : childrenNow(origin)) beside.insert(child);
        if (const auto it = recorded.find(origin); it != recorded.end()) beside.insert(it->second.begin(), it->second.end());
        for (std::uint32_t child : beside) {
            if (members.count(child) != 0 || members.size() >= MaxProcesses) continue;
            Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(child), 0)));
            std::uint32_t parentNow = 0, childGroup = 0, childSession = 0;
            std::uint64_t started = 0;
            if (!fd.valid() || !readProcessStat(child, parentNow, started) || parentNow != origin ||
                !readProcessGroups(child, childGroup, childSession) || childGroup != group || childSession != session) {
                continue;
            }
            const std::int64_t startNs = static_cast<std::int64_t>(started) * tick;
            const bool since = execNs != 0 ? startNs + tick >= execNs + suspended : started > startTime;
            if (!since || !begunBeforeKill(tree, child, started, killedNs, suspended, tick)) continue;
            // A clone keeps its maker's real user; only root's could have become another's.
            if (refused.user != 0 && readProcessUser(child) != refused.user) continue;
            signal(fd.get(), SIGSTOP);
            members.insert(child);
            grew = true;
            alive.emplace(child, std::move(fd));
        }
    }
    for (const auto& [child, fd] : alive) signal(fd.get(), SIGKILL);
    return 1 + alive.size();
}

}  // namespace VlDriver
