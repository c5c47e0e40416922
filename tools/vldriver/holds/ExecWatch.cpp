#include "ExecWatch.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "DriverLog.h"
#include "FdTarget.h"
#include "HeldAnswer.h"
#include "Listener.h"
#include "Marking.h"
#include "NtImagePath.h"
#include "ProcessFacts.h"
#include "WriteLease.h"
#include "bpf/KernelGate.h"

namespace VlDriver {

namespace P = VL::DriverAdapter;

namespace {

constexpr std::uint64_t HeldMask = FAN_OPEN_EXEC_PERM | FAN_OPEN_PERM;

Fd permissionGroup(std::string& error) {
    // Unlimited: a held open is never dropped, and ignore marks are a cache that may grow.
    Fd group(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
                           O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK));
    if (!group.valid()) error = "fanotify_init: " + describeErrno(errno);
    return group;
}

std::string canonical(const std::string& folder) {
    char resolved[PATH_MAX];
    return ::realpath(folder.c_str(), resolved) ? std::string(resolved) : folder;
}

}  // namespace

ExecWatch::~ExecWatch() {
    // The readers first: what they still hold is allowed, then the groups close (which lets the
    // kernel allow whatever is left), then the bind mounts go.
    if (_loads) _loads->stop();
    if (_localReader) _localReader->stop();
    _slowMounts.stop();
    if (_late) _late->stop();
    if (_lateEnds) _lateEnds->stop();
    _sweep.stop();
    for (auto& [fd, followed] : _processes) ::close(fd);
}

bool ExecWatch::start(std::string& error) {
    _local = permissionGroup(error);
    if (!_local.valid() || !_sweep.start(error)) return false;
    if (_folders.empty()) {
        if (!_mounts.open(error)) return false;
        markMachine(_mounts.added());
        _namespaces = std::make_unique<MountNamespaces>(
            *_mountIndex, holdsStartsFrom,
            [this](const VL::Platform::MountEntry& mount, const MountSource& source, std::string& why) {
                return markIn(mount, source, why);
            },
            [this] { return _mounts.classified(); }, _userNamespaces);
        if (!_namespaces->start(error)) return false;
        _namespaces->scan();
    } else {
        for (const auto& given : _folders) {
            const std::string folder = canonical(given);
            auto bind = std::make_unique<WatchMount>();
            if (!bind->make(folder, error)) return false;
            if (fanotify_mark(_local.get(), FAN_MARK_ADD | FAN_MARK_MOUNT, HeldMask, AT_FDCWD, folder.c_str()) != 0) {
                error = "fanotify_mark " + folder + ": " + describeErrno(errno);
                return false;
            }
            KernelGate::noteMarkedPath(folder);
            _binds.push_back(std::move(bind));
        }
    }
    _localReader = std::make_unique<PermissionReader>(_gate, _heldExecs);
    if (!_localReader->start(_local.get(), error)) return false;
    std::vector<std::string> scope;
    for (const auto& bind : _binds) scope.push_back(bind->folder());
    _loads = std::make_unique<LoaderVerdicts>();
    if (!_loads->start(error)) return false;
    if (!_tree) {
        error = "no process tree for the late starts";
        return false;
    }
    _lateEnds = std::make_unique<LateEnds>(*_tree);
    _leases.useEnds(*_lateEnds);
    _late = std::make_unique<LateStarts>(_heldExecs, *_mountIndex, *_lateEnds, *_tree, scope);
    return _late->start(error);
}

bool ExecWatch::holdsStartsFrom(const VL::Platform::MountEntry& mount) {
    // noexec: nothing there can be started or mapped for execution. An overlay is held through
    // its layers: the kernel opens the layer's file for every open of the overlay's, and that
    // open is held where the layer's file system is marked. Marked itself, a reader's read of an
    // overlay open would make that same open of the layer's file, held in turn, on the reader's
    // own thread: the reader would wait on itself, and every open of its group for ever.
    return roleOf(mount) != MountRole::Skip && !mount.hasOption("noexec") && mount.fsType != "overlay";
}

bool ExecWatch::usersToServe(const MountSource& source) {
    // A user's tmpfs (or ramfs) is memory the kernel reads itself: Local, on the local group.
    return VL::Platform::userStandsBehind(source.provenance);
}

bool ExecWatch::markIn(const VL::Platform::MountEntry& mount, const MountSource& source, std::string& why) {
    // A slow mount is marked on its group's own thread: the mark's lookup may wait on its peer.
    if (usersToServe(source)) {
        // Made in the user's namespace (no mount of the driver's shares its superblock): the
        // namespace's owner's, whatever user_id it shows; else the user_id's.
        const bool ownersOwn = source.reached && _mounts.classified()->mountsOfDevice(mount.device).empty();
        return _slowMounts.mark(mount, why, source,
                                ownersOwn ? SlowMounts::Served::ByNamespaceOwner : SlowMounts::Served::ByMountsUser);
    }
    if (source.provenance == VL::Platform::MountProvenance::Slow) {
        return _slowMounts.mark(mount, why, source, SlowMounts::Served::ByRoot);
    }
    const Marked marked = source.reached ? markReached(_local.get(), HeldMask, source.reached->get(), why)
                                         : markMount(_local.get(), HeldMask, mount, why);
    if (marked != Marked::No) {
        source.reached ? KernelGate::noteMarked(source.reached->get(), source.owner, source.ns)
                       : KernelGate::noteMarkedPath(mount.mountPoint);
    }
    return marked != Marked::No;
}

void ExecWatch::markMachine(const std::vector<VL::Platform::MountEntry>& mounts) {
    _mountIndex->replace(MountIndex::Own, 0, _mounts.current(), _mounts.classified().get());
    for (const auto& mount : mounts) {
        if (!holdsStartsFrom(mount)) continue;
        std::string why;
        MountSource source;
        source.provenance = _mounts.classified()->provenance(mount.mountId);
        if (!markIn(mount, source, why)) {
            ++_refused;
            DriverLog::warn("cannot mark " + mount.mountPoint + " (" + mount.fsType + "): " + why +
                            "; starts from it are judged after they began");
        } else if (source.provenance == VL::Platform::MountProvenance::Local) {
            // A slow mount is counted by its group once its mark is made.
            ++_marked;
        }
    }
}

std::vector<VL::Platform::MountEntry> ExecWatch::onMountsChanged() {
    auto added = _mounts.added();
    markMachine(added);
    retireSlowGroups();
    return added;
}

void ExecWatch::retireSlowGroups() {
    std::set<int> live;
    for (const auto& mount : _mounts.current()) live.insert(mount.mountId);
    _slowMounts.retire(live);
}

std::vector<int> ExecWatch::fds() const {
    std::vector<int> fds;
    if (_localReader) fds.push_back(_localReader->wakeFd());
    for (int fd : _slowMounts.fds()) fds.push_back(fd);
    if (_late) fds.push_back(_late->wakeFd());
    if (_sweep.wakeFd() >= 0) fds.push_back(_sweep.wakeFd());
    if (_loads) {
        for (int fd : _loads->fds()) fds.push_back(fd);
    }
    if (_namespaces && _namespaces->eventsFd() >= 0) fds.push_back(_namespaces->eventsFd());
    if (_namespaces) fds.push_back(_namespaces->tablesFd());
    return fds;
}

void ExecWatch::onReadable(DriverState& state, const VL::Platform::DriveMap& drives) {
    if (_localReader) {
        for (auto& open : _localReader->take()) held(std::move(open), state, drives);
    }
    for (auto& open : _slowMounts.take(std::chrono::steady_clock::now(), state.deadline())) {
        held(std::move(open), state, drives);
    }
    if (_late) {
        for (auto& start : _late->take()) late(std::move(start), state, drives);
    }
    for (const auto& gone : _sweep.take()) {
        // Unless followed anew meanwhile under the same pid.
        const auto it = _seen.find(gone.pid);
        if (it != _seen.end() && it->second.startTime == gone.startTime) forget(gone.pid, state);
    }
    if (_namespaces) {
        _namespaces->onEvents();
        _namespaces->onTables();
    }
    if (_loads) _loads->onReadable(state);
}

PendingEvent ExecWatch::execution(std::uint32_t pid, const NtImagePath& nt, Fd image) {
    return execution(pid, nt, VL::Platform::SharedHandle::adopt(image.release()));
}

PendingEvent ExecWatch::execution(std::uint32_t pid, const NtImagePath& nt, VL::Platform::SharedHandlePtr image) {
    PendingEvent exec;
    exec.entry.requestType = P::REQUEST_EXECUTE;
    exec.entry.processId = pid;
    // The value the verdict echoes: a sequence of the driver's own.
    exec.entry.parentProcessId = ++_sequence;
    exec.entry.path = nt.path;
    exec.entry.deviceNameLength = nt.deviceNameLength;
    exec.entry.isRemote = nt.isRemote ? 1 : 0;
    exec.image = std::move(image);
    return exec;
}

void ExecWatch::held(PermissionEvent open, DriverState& state, const VL::Platform::DriveMap& drives) {
    const int group = open.group;
    // A slow group's descriptor is closed on its own worker (a FUSE close waits on the daemon).
    auto handle = open.handle ? std::move(open.handle) : VL::Platform::SharedHandle::adopt(open.fd.release());
    if (!state.sessionOpen()) {
        handle->use([&](int fd) -> std::uint32_t {
            answerHeld(group, fd, false);
            return 0;
        });
        return;
    }
    follow(open.pid, state);
    // Its namespace's mounts are marked before it may go on (hold, below), so what its loader
    // opens there is held.
    if (_namespaces) _namespaces->see(open.pid);
    // A FUSE or network file system may make any question wait: its path comes from the
    // descriptor's link and its remote flag from the mount's type, never from a call to it.
    const int fd = handle->value();
    NtImagePath nt = toNtImagePath(drives, fdTarget(fd), open.slow ? -1 : fd);
    nt.isRemote = nt.isRemote || open.remote;
    // A network or root-served FUSE file takes no lease: its stamp as the service was handed it
    // is checked once its exec is done (a user's FUSE file is never hashed: nothing to keep).
    const bool handedGuard = open.exec && open.slow && !open.pathOnly;
    // The event's descriptor answers the start; the service gets it, or a user's FUSE file's
    // O_PATH descriptor.
    auto event = handle;
    PendingEvent exec = execution(open.pid, nt, open.pathOnly ? std::move(open.pathOnly) : std::move(handle));
    exec.entry.module = open.exec ? 0 : 1;
    // Only a module is cached, only one whose content only root can change, and only when the
    // service said its allow holds for whoever opens it.
    const bool cache = !open.exec && !open.slow && onlyRootChanges(open.info);
    const bool leased = open.leased;
    // A local file's start is guarded until its exec denied writes: by its lease, else its stamp.
    const bool guarded = open.exec && !open.slow;
    const std::optional<FileStamp> atHold =
        guarded ? std::optional<FileStamp>(FileStamp::from(open.info)) : std::nullopt;
    const std::uint32_t pid = open.pid;
    if (handedGuard) exec.handedTo = std::make_shared<std::optional<FileStamp>>();
    exec.responder = [this, group, event, cache, leased, guarded, atHold, pid, handed = exec.handedTo,
                      pass = std::move(open.pass)](bool block, bool anyOpener) {
        event->use([&](int held) -> std::uint32_t {
            // A writer that got past the lease may have changed what the service read.
            if (leased && !block && !leaseHolds(held)) block = true;
            // Kept before the allow, while the process is held.
            auto kept = ExecLeases::Kept::Gone;
            if (guarded && !block) kept = _leases.keep(pid, event, leased, atHold);
            if (handed && *handed && !block) kept = _leases.keep(pid, event, false, *handed, true);
            if (kept == ExecLeases::Kept::OverCap) block = true;
            if (!block && anyOpener && cache) ignoreOpensOf(group, held);
            if (!block) pass.allowed();
            answerHeld(group, held, block);
            if (leased && kept != ExecLeases::Kept::Guarded) releaseLease(held);
            return 0;
        });
    };
    exec.deadline = open.deadline.value_or(std::chrono::steady_clock::now() + state.deadline());
    if (_namespaces) {
        exec.responder = _namespaces->hold(open.pid, *exec.deadline, [&state, pid = open.pid] { return state.refusesWithoutFacts(pid); },
                                           std::move(exec.responder));
    }
    // A module of a process whose own late start awaits its verdict waits for that verdict.
    if (!open.exec) exec.responder = _lateWaits.wrap(open.pid, std::move(exec.responder), _tree);
    // An open on a user's FUSE mount is a module only when its process's facts say so.
    if (open.askLoader && _loads) {
        _loads->ask(std::move(exec), state);
        return;
    }
    state.queue(std::move(exec));
}

void ExecWatch::expire(SteadyTime now) {
    _slowMounts.expire(now);
    if (_namespaces) {
        _namespaces->rereadSome();
        _namespaces->expire(now);
    }
}

std::optional<SteadyTime> ExecWatch::nextDeadline() const {
    auto next = _slowMounts.nextDeadline();
    const auto tables = _namespaces ? _namespaces->nextDeadline() : std::nullopt;
    if (tables) next = next ? std::min(*next, *tables) : tables;
    return next;
}

void ExecWatch::late(LateStart start, DriverState& state, const VL::Platform::DriveMap& drives) {
    if (!state.sessionOpen()) return;
    ++_lateJudged;
    follow(start.pid, state);
    PendingEvent exec = execution(start.pid, toNtImagePath(drives, start.imagePath, -1), std::move(start.image));
    auto process = std::make_shared<Fd>(std::move(start.pidfd));
    auto facts = std::make_shared<RefusedStart>(std::move(start.facts));
    const std::uint32_t pid = start.pid;
    const uid_t user = start.user;
    _lateWaits.awaiting(pid);
    // It already runs: an allow changes nothing, a deny kills it here and now (a signal through
    // its pidfd) and has what it made meanwhile gathered on its user's lane, never on this loop.
    exec.responder = [this, process, facts, pid, user](bool block, bool) {
        if (block) _lateEnds->refuse(user, *facts, std::move(*process));
        _lateWaits.decided(pid, block);
        process->reset();
    };
    exec.deadline = std::chrono::steady_clock::now() + state.deadline();
    state.queue(std::move(exec));
}

void ExecWatch::follow(std::uint32_t pid, DriverState& state) {
    std::uint32_t parent = 0;
    std::uint64_t startTime = 0;
    readProcessStat(pid, parent, startTime);
    const auto known = _seen.find(pid);
    if (known != _seen.end()) {
        // The same process, or a new one under a reused pid whose predecessor's end was missed.
        if (known->second.startTime == startTime || startTime == 0) return;
        forget(pid, state);
    }
    _seen[pid] = Seen{parent, startTime};
    state.queue(PendingEvent::process(P::REQUEST_PROCESS_CREATE, pid, parent));
    if (!_pidfds) return;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0) {
        // Gone already: its end is reported at once, and its id may be seen anew.
        forget(pid, state);
        return;
    }
    _processes[pidfd] = pid;
}

void ExecWatch::forget(std::uint32_t pid, DriverState& state) {
    const auto it = _seen.find(pid);
    if (it == _seen.end()) return;
    const std::uint32_t parent = it->second.parent;
    _seen.erase(it);
    if (state.sessionOpen()) state.queue(PendingEvent::process(P::REQUEST_PROCESS_EXIT, pid, parent));
}

void ExecWatch::onFork(std::uint32_t pid) {
    if (_namespaces) _namespaces->see(pid);
}

void ExecWatch::onExec(std::uint32_t pid, const DriverState& state) {
    if (_tree) _leases.onExec(pid, _tree->execAtNs(pid));
    if (_namespaces) _namespaces->see(pid);
    if (_late && state.sessionOpen() && !_gate.allowAll() && pid != static_cast<std::uint32_t>(::getpid())) {
        _late->check(pid);
    }
}

void ExecWatch::onExit(std::uint32_t pid, DriverState& state) {
    // The kernel gate lets the agent's processes pass by their pid: forgotten as soon as told.
    _gate.ended(pid);
    if (_namespaces) _namespaces->gone(pid);
    forget(pid, state);
}

std::vector<int> ExecWatch::namespaceTableFds() const {
    return _namespaces ? _namespaces->tableFds() : std::vector<int>{};
}

void ExecWatch::onNamespaceTable(int fd) {
    if (_namespaces) _namespaces->onTableChanged(fd);
}

std::vector<int> ExecWatch::processFds() const {
    std::vector<int> fds = _leases.fds();
    for (const auto& [fd, pid] : _processes) fds.push_back(fd);
    return fds;
}

void ExecWatch::onProcessEnd(int pidfd, DriverState& state) {
    if (_leases.onEnd(pidfd)) return;
    auto it = _processes.find(pidfd);
    if (it == _processes.end()) return;
    const std::uint32_t pid = it->second;
    _processes.erase(it);
    ::close(pidfd);
    forget(pid, state);
}

void ExecWatch::sweep() {
    _gate.forgetEnded();
    // Groups of mounts another namespace made whose every mark failed.
    if (_folders.empty()) retireSlowGroups();
    // Ends the connector did not report (it drops messages under a storm), looked up off the loop.
    std::vector<FollowedSweep::Followed> followed;
    followed.reserve(_seen.size());
    for (const auto& [pid, seen] : _seen) followed.push_back({pid, seen.startTime});
    _sweep.sweep(std::move(followed));
    if (_namespaces) _namespaces->sweep();
}

void ExecWatch::forgetVerdicts() {
    // Only the local group caches: nothing is cached of a FUSE or network file system.
    if (_local.valid()) forgetIgnoreMarks(_local.get());
}

nlohmann::json ExecWatch::stateJson() const {
    nlohmann::json readers = nlohmann::json::object();
    const auto add = [&](const char* name, const PermissionReader* reader) {
        if (!reader) return;
        const auto c = reader->counts();
        readers[name] = {{"events", c.events}, {"atOnce", c.atOnce}, {"ignoreMarks", c.ignoreMarks},
                         {"handedOver", c.handedOver}};
    };
    add("local", _localReader.get());
    readers["slow"] = _slowMounts.stateJson();
    nlohmann::json loads = nlohmann::json::object();
    if (_loads) {
        const auto c = _loads->counts();
        loads = {{"asked", c.asked},     {"loaders", c.loaders}, {"unknown", c.unknown},
                 {"threads", c.threads}, {"lanes", c.lanes}};
    }
    const auto leases = _leases.counts();
    return {{"machineWide", _folders.empty()},
            {"leases", {{"kept", leases.kept}, {"released", leases.released}, {"ended", leases.ended},
                        {"refused", leases.refused}}},
            {"marked", _marked},
            {"refused", _refused},
            {"lateJudged", _lateJudged},
            {"lateEnded", _lateEnds ? _lateEnds->ended() : 0},
            {"lateEndedAlone", _lateEnds ? _lateEnds->alone() : 0},
            {"lateOverCap", _late ? _late->overCap() : 0},
            {"followed", _seen.size()},
            {"readers", readers},
            {"loads", loads},
            {"namespaces", _namespaces ? _namespaces->stateJson() : nlohmann::json()}};
}

}  // namespace VlDriver
