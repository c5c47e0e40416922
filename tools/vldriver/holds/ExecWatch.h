#pragma once
// holds/: a held open on its way to a verdict. The permission readers (PermissionReader,
// PermissionEvent), the answers and ignore marks (HeldAnswer, JoinedAnswer), the agent's own
// processes (Gate), the one exact free pass of an allowed exec's own open (AllowedExecOpens),
// the starts the marks held (MarkHeldStarts), the write lease of a held start (WriteLease), the
// reported file writes (FileWatch) and the entry's path and identity (NtImagePath,
// FileIdentity). This header: the whole road, from marks to verdicts.
//
// Holds real program starts and module loads. fanotify permission groups for
// FAN_OPEN_EXEC_PERM (a program start) and FAN_OPEN_PERM (an open: a module when the file is
// a loadable ELF file): one for local file systems, read on a thread of its own
// (PermissionReader), which answers at once what needs no verdict, and one per user whose
// daemon serves FUSE mounts and per root-served FUSE or network file system (SlowMounts), so a
// peer that stalls holds up only its own mounts' starts. Without folders every file system a
// program can run from is marked, new mounts included (MountWatch); with --watch folders, each
// folder's subtree through a bind mount of its own (WatchMount). A held start or module becomes
// an execution entry (a module's entry carries the module mark) whose verdict becomes FAN_ALLOW
// or FAN_DENY; a module that only root can change, allowed by the service for any opener, gets
// an ignore mark, so its later opens cost nothing until the file is modified or the verdicts
// are forgotten (forgetVerdicts, on the service's request when its policy changed). What the
// loader loads is judged when it opens it; an open on a user's FUSE mount is a module when its
// process's facts say so (LoaderVerdicts). The mounts of other mount namespaces are marked as
// the driver meets them (MountNamespaces). Starts the marks did not hold are judged after the
// fact (LateStarts) and a deny ends their process at once, and what it made meanwhile on a
// lane of its user's (LateEnds).
// A process seen for the first time gets a create entry, and its end an exit entry (from the
// process connector, or a pidfd where the connector is missing).
#include <cstdint>
#include <deque>
#include <mutex>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DriverState.h"
#include "ExecLeases.h"
#include "FollowedSweep.h"
#include "Gate.h"
#include "MarkHeldStarts.h"
#include "LoaderVerdicts.h"
#include "LateEnds.h"
#include "LateStarts.h"
#include "LateWaits.h"
#include "MountIndex.h"
#include "MountNamespaces.h"
#include "MountWatch.h"
#include "NtImagePath.h"
#include "PermissionReader.h"
#include "SlowMounts.h"
#include "WatchMount.h"
#include "Platform/Drives/DriveMap.h"

namespace VlDriver {

class ExecWatch {
public:
    // `folders` empty: the whole machine.
    // `userNamespaces`: how many mount namespaces of one user are followed at once.
    ExecWatch(Gate& gate, std::vector<std::string> folders,
              std::size_t userNamespaces = MountNamespaces::DefaultUserNamespaces)
        : _gate(gate), _folders(std::move(folders)), _userNamespaces(userNamespaces) {}
    ~ExecWatch();

    // False with `error` when fanotify or a needed mark is not available.
    bool start(std::string& error);
    bool active() const { return _local.valid(); }
    // Descriptors the poll loop watches, and the handler for any of them.
    std::vector<int> fds() const;
    int mountsFd() const { return _mounts.fd(); }
    void onReadable(DriverState& state, const VL::Platform::DriveMap& drives);
    // Marks what was mounted meanwhile; returns the new mounts.
    std::vector<VL::Platform::MountEntry> onMountsChanged();
    // The machine's mounts as last read (machine-wide only).
    const std::vector<VL::Platform::MountEntry>& mounts() const { return _mounts.current(); }

    // The process connector's reports.
    void onFork(std::uint32_t pid);
    void onExec(std::uint32_t pid, const DriverState& state);
    void onExit(std::uint32_t pid, DriverState& state);
    // The connector's fork records, for ending a refused late start, or a start whose file moved
    // before its exec was done, with what it made.
    void useTree(ProcessTree& tree) { _tree = &tree; }
    // Without the connector: pidfds of the followed processes. Always: those of the processes
    // whose allowed start keeps a lease (ExecLeases).
    void followWithPidfds(bool on) { _pidfds = on; }
    std::vector<int> processFds() const;
    void onProcessEnd(int pidfd, DriverState& state);
    // Asks which followed processes ended unreported (forgotten once the answer is read).
    void sweep();

    // Polled for POLLPRI: the mount tables of other namespaces the kernel reports no mount events for.
    std::vector<int> namespaceTableFds() const;
    void onNamespaceTable(int fd);
    // Held opens that wait for a check of their file system: allowed at their deadline. Also
    // asks for the changed mount tables of other namespaces, which are due at once, and answers
    // the starts that waited for a table past their deadline.
    void expire(SteadyTime now);
    std::optional<SteadyTime> nextDeadline() const;

    // The verdicts cached as ignore marks are forgotten.
    void forgetVerdicts();
    nlohmann::json stateJson() const;

private:
    void markMachine(const std::vector<VL::Platform::MountEntry>& mounts);
    // Ends the groups of FUSE and network mounts that hold nothing any more.
    void retireSlowGroups();
    // Whether a program can run from the mount and its starts are held there (an overlay's are
    // held on its layers).
    static bool holdsStartsFrom(const VL::Platform::MountEntry& mount);
    // Marks the mount in the group its held opens go to (a slow one's on that group's thread):
    // through `reached`, its root as another namespace reaches it, else its mount point.
    bool markIn(const VL::Platform::MountEntry& mount, const MountSource& source, std::string& why);
    // A mount a user stands behind, by the Platform's classification (their FUSE daemon, an
    // overlay or bind over one, an overlay whose layers are their word): the user's group holds
    // its starts, never the local reader.
    static bool usersToServe(const MountSource& source);
    void held(PermissionEvent open, DriverState& state, const VL::Platform::DriveMap& drives);
    void late(LateStart start, DriverState& state, const VL::Platform::DriveMap& drives);
    // An execution entry of `pid` for the image `image` (taken over).
    PendingEvent execution(std::uint32_t pid, const NtImagePath& nt, Fd image);
    PendingEvent execution(std::uint32_t pid, const NtImagePath& nt, VL::Platform::SharedHandlePtr image);
    void follow(std::uint32_t pid, DriverState& state);
    void forget(std::uint32_t pid, DriverState& state);

    Gate& _gate;
    const std::vector<std::string> _folders;
    const std::size_t _userNamespaces;
    Fd _local;
    MarkHeldStarts _heldExecs;
    std::unique_ptr<PermissionReader> _localReader;
    SlowMounts _slowMounts{_gate, _heldExecs};
    ProcessTree* _tree = nullptr;
    std::unique_ptr<LateEnds> _lateEnds;
    std::unique_ptr<LateStarts> _late;
    LateWaits _lateWaits;
    std::shared_ptr<MountIndex> _mountIndex = std::make_shared<MountIndex>();
    std::unique_ptr<LoaderVerdicts> _loads;
    std::unique_ptr<MountNamespaces> _namespaces;
    MountWatch _mounts;
    std::vector<std::unique_ptr<WatchMount>> _binds;
    std::uint64_t _sequence = 0;
    std::uint64_t _marked = 0;
    std::uint64_t _refused = 0;
    std::uint64_t _lateJudged = 0;

    // The leases (or stamps) of allowed starts, kept until their exec denied writes to the file.
    ExecLeases _leases;

    bool _pidfds = false;
    struct Seen {
        std::uint32_t parent;
        std::uint64_t startTime;  // with the pid, names the process
    };
    std::map<int, std::uint32_t> _processes;  // pid by pidfd, without the connector
    std::map<std::uint32_t, Seen> _seen;
    FollowedSweep _sweep;
};

}  // namespace VlDriver
