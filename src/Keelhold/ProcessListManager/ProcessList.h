#pragma once
// The service's table of running processes, by process id. The driver adapter keeps one fed by
// the driver's creation and exit events (a child takes its parent's extended trust and rule,
// the first verdict of a process is recorded); the process monitor keeps one rebuilt from
// /proc. Both tell the user contexts which users have running processes.
//
// An entry is one process image: pid, start time (clock ticks after boot) and, for entries
// read from /proc, the image path. execve keeps the pid and the start time, so a listed
// process that now runs another image is a new entry.
//
// Not thread-safe: the owner serialises every call (the adapter under its list mutex).
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Keelhold/ProcessEvaluator/ProcessInfo.h"

namespace VL::ProcessListManager {

class ProcessList {
public:
    // (owner SID, running); an empty SID with false clears every user's mark.
    using UserCallback = std::function<void(const std::wstring& sid, bool running)>;

    // The hash of a process listed from /proc: it needs no first verdict.
    static constexpr const wchar_t* PLACEHOLDER_HASH = L"0000000000000000000000000000000000000000";

    struct Entry {
        ProcessInfo info;
        std::uint64_t startTicks = 0;  // identity of the process, finer than info.startTime
        std::string image;             // Linux image path; empty for entries of creation events
    };

    explicit ProcessList(UserCallback callback = {});

    // A process was created: listNewEntry, then markOwner.
    void addNewEntry(std::uint32_t pid, std::uint32_t parentPid);
    // Lists a created process with its parent's trust and rule, from one read of its stat
    // line; its owner is left to markOwner. True when an entry without an owner was made.
    bool listNewEntry(std::uint32_t pid, std::uint32_t parentPid);
    // Reads the owner of a listed process that has none yet and marks that user as running.
    void markOwner(std::uint32_t pid);
    // A process ended.
    void erase(std::uint32_t pid);
    std::int32_t getExtendedTrust(std::uint32_t pid) const;   // -1 when not listed
    std::wstring getRuleUUID(std::uint32_t pid) const;         // empty when not listed
    // True when the process is listed and had no verdict yet.
    bool recordVerdict(std::uint32_t pid, const std::wstring& hash, std::int32_t trust,
                       const std::wstring& ruleUuid);
    // Re-synchronises with the running processes. False when the process table could not be
    // read: then nothing is purged and the marks of the listed owners are set again.
    bool refresh();

    const Entry* find(std::uint32_t pid) const;
    Entry* find(std::uint32_t pid);
    const std::map<std::uint32_t, Entry>& entries() const { return _entries; }
    // Listed processes whose extended trust is `trust`, ascending.
    std::vector<std::uint32_t> processesWithTrust(std::int32_t trust) const;

private:
    bool enumProcesses();
    void enumProcessModules(std::uint32_t pid);
    void purge();
    bool hasNoProcessOfOwner(const std::wstring& sid) const;
    void markListedOwners();
    void notify(const std::wstring& sid, bool running) const;

    std::map<std::uint32_t, Entry> _entries;
    UserCallback _userCallback;
};

}  // namespace VL::ProcessListManager
