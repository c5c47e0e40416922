/*
 * Keeps a map from pid to process entry and reports through a callback which owner SIDs have a
 * process running. Entries come in two ways: a creation event reads one stat line and inherits
 * trust and rule from the parent's entry, and refresh walks the process table, marking what it
 * still finds as collected and purging the rest. Start ticks tell a reused pid from the same
 * process on both paths. The callback runs inside these calls, on the caller's thread.
 */
#include "Keelhold/ProcessListManager/ProcessList.h"

#include <algorithm>
#include <unordered_set>

#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Platform/Process/ProcStat.h"
#include "Platform/Process/ProcessFacts.h"
#include "Platform/Process/ProcessHandle.h"
#include "Platform/Token/Token.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::ProcessListManager {

namespace Process = VL::ProcessProvider::Process;
using VL::Enums::LogLevel;
using VL::Platform::ProcessFacts;
using VL::Platform::ProcessHandle;
using VL::Platform::ProcStat;

namespace {

// Only the first ids of a very large process table are seen.
constexpr std::size_t MaxProcessIds = 10240;
// The error reported when a process can no longer be opened (it is gone).
constexpr int ErrorInvalidParameter = 87;
constexpr int ErrorFileNotFound = 2;
// Every kernel thread is a child of kthreadd, which is pid 2 itself.
constexpr pid_t KernelThreadDaemon = 2;

bool isKernelThread(pid_t pid, const ProcStat& stat) {
    return pid == KernelThreadDaemon || stat.parentPid == KernelThreadDaemon;
}

// An ended process keeps its stat line until its parent reaps it, so a readable line alone does
// not mean it runs.
bool hasEnded(const ProcStat& stat) { return stat.state == 'Z' || stat.state == 'X'; }

std::string linuxImage(pid_t pid) {
    const auto image = ProcessFacts::imagePath(pid);
    return image ? image->string() : std::string();
}

}  // namespace

ProcessList::ProcessList(UserCallback callback) : _userCallback(std::move(callback)) {}

void ProcessList::notify(const std::wstring& sid, bool running) const {
    if (_userCallback) _userCallback(sid, running);
}

const ProcessList::Entry* ProcessList::find(std::uint32_t pid) const {
    auto it = _entries.find(pid);
    return it == _entries.end() ? nullptr : &it->second;
}

ProcessList::Entry* ProcessList::find(std::uint32_t pid) {
    auto it = _entries.find(pid);
    return it == _entries.end() ? nullptr : &it->second;
}

void ProcessList::addNewEntry(std::uint32_t pid, std::uint32_t parentPid) {
    if (listNewEntry(pid, parentPid)) markOwner(pid);
}

bool ProcessList::listNewEntry(std::uint32_t pid, std::uint32_t parentPid) {
    if (pid == 0) return false;
    const auto stat = ProcStat::read(static_cast<pid_t>(pid));
    if (!stat || hasEnded(*stat)) {
        // A process that ended before it was listed is normal on a busy machine.
        const bool ended = stat || !ProcessHandle::open(static_cast<pid_t>(pid));
        // A stat line read here means the process had ended; with none, a failed open counts as
        // ended too, and only a process that still opens is logged as an error.
        const auto level = ended ? LogLevel::DEBUG : LogLevel::ERROR;
        VL_LOG(level, LogCategory::MONITOR, L"Couldn't open process for PID=%u. Error=%d", pid,
               ErrorInvalidParameter);
        return false;
    }
    const auto started = ProcessFacts::startTimeOfTicks(stat->startTicks);
    if (!started) return false;
    // The same pid with the same ticks is a repeat and keeps its trust, rule and verdict. Other
    // ticks mean the pid was given to a new process, whose entry replaces the old one below.
    if (Entry* listed = find(pid); listed && listed->startTicks == stat->startTicks) {
        listed->info.collected = true;
        return false;
    }
    Entry entry;
    entry.startTicks = stat->startTicks;
    entry.info.pid = pid;
    entry.info.startTime = *started;
    entry.info.collected = true;
    // The parent must be listed by now: otherwise the child gets -1 and an empty rule. The hash is
    // not set here, which lets recordVerdict fill in the first verdict later.
    entry.info.extendedTrust = getExtendedTrust(parentPid);
    entry.info.extendedRuleUuid = getRuleUUID(parentPid);
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL,
           L"Process PID=\"%d\" , Parent PID=\"%d\", extendedTrust=%d, RuleUUID=\"%s\"", pid, parentPid,
           entry.info.extendedTrust, entry.info.extendedRuleUuid);
    _entries[pid] = std::move(entry);
    return true;
}

void ProcessList::markOwner(std::uint32_t pid) {
    Entry* entry = find(pid);
    if (!entry || !entry->info.ownerSid.empty()) return;
    // A process that ended meanwhile has no owner to read; its exit event removes the entry.
    const auto token = VL::Platform::Token::ofProcess(static_cast<pid_t>(pid), -1);
    if (!token) return;
    entry->info.ownerSid = token->userSid();
    notify(entry->info.ownerSid, true);
}

void ProcessList::erase(std::uint32_t pid) {
    auto it = _entries.find(pid);
    if (it == _entries.end()) return;
    // A copy, as the entry is destroyed on the next line. The entry has to go before the owner
    // check, or it would count itself: with two processes of one user, the first erase reports
    // nothing and the second reports the user as stopped.
    const std::wstring sid = it->second.info.ownerSid;
    _entries.erase(it);
    if (_userCallback && !sid.empty() && hasNoProcessOfOwner(sid)) _userCallback(sid, false);
}

std::int32_t ProcessList::getExtendedTrust(std::uint32_t pid) const {
    const Entry* entry = find(pid);
    return entry ? entry->info.extendedTrust : -1;
}

std::wstring ProcessList::getRuleUUID(std::uint32_t pid) const {
    const Entry* entry = find(pid);
    return entry ? entry->info.extendedRuleUuid : std::wstring();
}

bool ProcessList::recordVerdict(std::uint32_t pid, const std::wstring& hash, std::int32_t trust,
                                const std::wstring& ruleUuid) {
    Entry* entry = find(pid);
    // The first hash wins: a later verdict for the same entry, or one for an entry listed from
    // /proc with its placeholder, returns false and leaves trust and rule as they are.
    if (!entry || !entry->info.hash.empty()) return false;
    entry->info.hash = hash;
    entry->info.extendedTrust = trust;
    entry->info.extendedRuleUuid = ruleUuid;
    return true;
}

std::vector<std::uint32_t> ProcessList::processesWithTrust(std::int32_t trust) const {
    std::vector<std::uint32_t> pids;
    for (const auto& [pid, entry] : _entries) {
        if (entry.info.extendedTrust == trust) pids.push_back(pid);
    }
    return pids;
}

// The marks are cleared before the walk, because enumProcessModules sets them as it lists new
// entries. purge reports no owner itself: a user whose last process is gone simply is not marked
// again by markListedOwners.
bool ProcessList::refresh() {
    for (auto& [pid, entry] : _entries) entry.info.collected = false;
    notify(std::wstring(), false);
    const bool read = enumProcesses();
    // An unreadable process table says nothing about which processes ended.
    if (read) purge();
    markListedOwners();
    return read;
}

bool ProcessList::enumProcesses() {
    std::vector<pid_t> pids = ProcessFacts::listProcessIds();
    // The service itself is always listed: an empty table means /proc could not be read.
    if (pids.empty()) {
        VL_LOG(LogLevel::ERROR, LogCategory::MONITOR, L"Enum processes fail. Error: %d", ErrorFileNotFound);
        return false;
    }
    if (pids.size() > MaxProcessIds) pids.resize(MaxProcessIds);
    for (pid_t pid : pids) enumProcessModules(static_cast<std::uint32_t>(pid));
    return true;
}

// An early return before an entry is marked or stored leaves a listed one uncollected, so the
// purge that follows removes it.
void ProcessList::enumProcessModules(std::uint32_t pid) {
    if (pid == 0) return;
    const auto stat = ProcStat::read(static_cast<pid_t>(pid));
    if (!stat || isKernelThread(static_cast<pid_t>(pid), *stat) || hasEnded(*stat)) return;

    if (Entry* listed = find(pid); listed && listed->startTicks == stat->startTicks) {
        // Same process; the same image unless it has called execve since.
        if (listed->image.empty() || listed->image == linuxImage(static_cast<pid_t>(pid))) {
            listed->info.collected = true;
            return;
        }
    }

    const auto handle = ProcessHandle::open(static_cast<pid_t>(pid));
    if (!handle) return;
    std::wstring sid;
    const auto started = ProcessFacts::startTimeUnixSeconds(static_cast<pid_t>(pid));
    if (!started || !Process::getProcessSidString(handle, sid)) return;
    const std::string image = linuxImage(static_cast<pid_t>(pid));
    const std::wstring ntPath = image.empty() ? std::wstring() : Process::getProcessImage(handle);
    if (ntPath.empty()) {
        if (handle->isAlive()) {
            // A process with rights the service lacks (a container's first process) is normal.
            const auto level = ProcessFacts::imageRefused(static_cast<pid_t>(pid)) ? LogLevel::DEBUG : LogLevel::ERROR;
            VL_LOG(level, LogCategory::GENERAL,
                   L"cannot read image path for process PID=%d - skip processing...", pid);
        } else {
            VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL,
                   L"process PID=%d already terminated - skip processing...", pid);
        }
        return;
    }
    Entry entry;
    // The ticks come from the handle, so they name the process it holds even if the pid changed
    // hands after the stat line was read above.
    entry.startTicks = handle->startTime();
    entry.image = image;
    entry.info.pid = pid;
    entry.info.startTime = *started;
    entry.info.hash = PLACEHOLDER_HASH;
    entry.info.ntPath = ntPath;
    entry.info.collected = true;
    entry.info.ownerSid = sid;
    // After an execve this replaces the old image's entry, and the submitted mark is not carried
    // over, so the monitor can submit the new image.
    _entries[pid] = std::move(entry);
    notify(sid, true);
}

void ProcessList::purge() {
    for (auto it = _entries.begin(); it != _entries.end();) {
        if (!it->second.info.collected) {
            it = _entries.erase(it);
        } else {
            ++it;
        }
    }
}

void ProcessList::markListedOwners() {
    if (!_userCallback) return;
    // The set gives one call per user: ten processes of one owner mark it once.
    std::unordered_set<std::wstring> owners;
    for (const auto& [pid, entry] : _entries) {
        if (!entry.info.ownerSid.empty()) owners.insert(entry.info.ownerSid);
    }
    for (const auto& sid : owners) _userCallback(sid, true);
}

bool ProcessList::hasNoProcessOfOwner(const std::wstring& sid) const {
    return std::none_of(_entries.begin(), _entries.end(),
                        [&](const auto& item) { return item.second.info.ownerSid == sid; });
}

}  // namespace VL::ProcessListManager
