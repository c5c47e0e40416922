#pragma once
// The guards of allowed program starts, each kept until the kernel has done the step it guards.
// A held start's read lease (WriteLease) keeps writers out from before the service reads the
// file, but the kernel denies writes to an executed file only after the allow, once the exec is
// past its open: a writer that gets in between, however long the exec's thread is kept off the
// CPU, changes what runs. So the lease is kept until the exec is done (the connector's report of
// an exec of the process made after the allow: any exec of it that completes then has either
// run this one or ended the thread that made it), or the process is gone (its pidfd, opened
// while the start was held); an exec that failed in a process that lives on keeps it until
// either. A writer that opens meanwhile waits in its open, holding its write access, and breaks
// the lease: the kernel's notice (LeaseBreaks) ends the process at once (a pending SIGKILL lets
// no instruction of what its exec loads run) and only then is the lease let go, so the writer
// never waits out the kernel's lease-break time, and nothing depends on it.
// A start whose file takes no lease keeps the file's stamp at the hold instead, compared once the
// exec is done: a file that moved ends the process with what it made since the exec (after it
// began; LateEnd); on a network or FUSE file system that check runs on the user's lane
// (StampLanes), which ends the process alone. Each user keeps at most `perUser` guards: past it
// that user's starts are refused (logged once), nobody else's.
// Thread-safe: verdicts come from the poll loop and the search lanes, breaks from their thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "Fd.h"
#include "LeaseBreaks.h"
#include "LateEnds.h"
#include "StampLanes.h"
#include "bpf/FileStamp.h"
#include "Platform/DeviceChannel/SharedHandle.h"

namespace VlDriver {

class ExecLeases {
public:
    static constexpr std::size_t DefaultPerUser = 1024;

    struct Counts {
        std::uint64_t kept = 0;     // guards now
        std::uint64_t released = 0; // by an exec done or a process gone
        std::uint64_t ended = 0;    // processes ended: their lease broke, or their file moved, before
                                    // the exec denied writes
        std::uint64_t refused = 0;  // starts refused past their user's cap
    };

    explicit ExecLeases(std::size_t perUser = DefaultPerUser) : _perUser(perUser) {}
    ~ExecLeases();
    ExecLeases(const ExecLeases&) = delete;
    ExecLeases& operator=(const ExecLeases&) = delete;

    enum class Kept {
        Guarded,
        Gone,     // the process is gone (killed in its hold): nothing runs, its lease may go
        OverCap,  // its user holds too many: the start must be refused, its lease released
    };
    // Called before `pid`'s start is allowed, while it is held: `event` is the held descriptor,
    // `leased` whether it holds the read lease, `atHold` its file's stamp before the service read
    // it, `slow` a file on a network or FUSE file system (its stamp is read on its user's lane).
    // Does not use `event` (the caller may be using it).
    // A lease already broken ends the process: Gone.
    Kept keep(std::uint32_t pid, VL::Platform::SharedHandlePtr event, bool leased, std::optional<FileStamp> atHold,
              bool slow = false);
    // The ends of refused starts: a process whose file moved is ended with what it made since
    // its exec (gathered on its user's lane). Without them it is ended alone.
    void useEnds(LateEnds& ends);
    // The connector's report: `pid` completed an exec at `atNs` (CLOCK_MONOTONIC).
    void onExec(std::uint32_t pid, std::uint64_t atNs);
    // The pidfds to poll; onEnd() when one is readable (false: not one of these).
    std::vector<int> fds() const;
    bool onEnd(int pidfd);
    Counts counts() const;

private:
    struct Guard {
        VL::Platform::SharedHandlePtr event;
        Fd pidfd;
        std::uint32_t pid = 0;
        std::uint32_t uid = 0;
        std::uint64_t sinceNs = 0;
        std::uint64_t startTime = 0;  // clock ticks since boot, as /proc/<pid>/stat gives it
        bool leased = false;
        std::optional<FileStamp> atHold;
        bool slow = false;
        bool ended = false;  // its lease broke: its process was ended, its pidfd tells the rest
    };
    // On the breaks' thread: each guard whose lease no longer holds ends its process, then lets
    // its lease go. The guard stays until its pidfd is seen readable (onEnd), so a pidfd that the
    // poll loop may be polling is never closed under it.
    void onBreaks();
    // Releases the guard; `done`: its exec completed, so its file must not have moved.
    void release(Guard& guard, bool done);
    void erase(std::map<int, Guard>::iterator it);

    const std::size_t _perUser;
    mutable std::mutex _mutex;
    std::map<int, Guard> _guards;  // by pidfd
    std::map<std::uint32_t, std::size_t> _perUid;
    std::set<std::uint32_t> _overCapLogged;
    std::uint64_t _released = 0, _ended = 0, _refused = 0;
    StampLanes _lanes;
    LateEnds* _ends = nullptr;
    // Last: its thread stops before the guards go.
    LeaseBreaks _breaks{[this] { onBreaks(); }};
};

}  // namespace VlDriver
