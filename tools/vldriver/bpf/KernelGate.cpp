/*
 * Loads and attaches the BPF LSM program and keeps its maps in step with what the driver knows:
 * refusing users, agent processes, marked mounts and stamps of allowed files. start() comes first,
 * since the static note and forget functions find the gate through the running pointer and do
 * nothing while it is null. _mutex guards the user-space copies of what the maps hold. In a build
 * without the gate the same methods exist as empty stubs, and start() only records why there is
 * none.
 */
#include "KernelGate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "DriverLog.h"
#include "Fd.h"

#if VLDRIVER_KERNEL_GATE
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "KernelGateMaps.h"
#include "kernel_gate.skel.h"
#endif

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

namespace VlDriver {

namespace {

// Set only once the program is attached, so a mount noted before that does not reach the table.
std::atomic<KernelGate*> running{nullptr};

// The id of the mount `fd` lies on, as the gate reads it: the one never reused where the kernel
// has it (6.8), the plain one before.
std::optional<std::uint64_t> mountIdOf(int fd) {
    struct statx sx{};
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself, which also works for one
    // opened with O_PATH.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID_UNIQUE | STATX_MNT_ID, &sx) != 0) {
        return std::nullopt;
    }
    // Both kinds of id come back in stx_mnt_id; the mask tells whether the kernel filled it in at
    // all. With neither bit set the field means nothing.
    if ((sx.stx_mask & (STATX_MNT_ID_UNIQUE | STATX_MNT_ID)) == 0) return std::nullopt;
    return sx.stx_mnt_id;
}

bool bpfLsmActive(std::string& why) {
    std::ifstream in("/sys/kernel/security/lsm");
    std::string list;
    if (!in || !std::getline(in, list)) {
        why = "/sys/kernel/security/lsm cannot be read (securityfs not mounted?)";
        return false;
    }
    std::stringstream names(list);
    for (std::string name; std::getline(names, name, ',');) {
        // Whole names are compared, so in "capability,landlock,bpf" only the third entry matches,
        // and a longer name that merely contains bpf does not.
        if (name == "bpf") return true;
    }
    why = "the bpf LSM is not active (" + list + "); add bpf to lsm= on the kernel command line";
    return false;
}

}  // namespace

#if VLDRIVER_KERNEL_GATE

struct KernelGate::Skeleton {
    kernel_gate* gate = nullptr;
    // Destroying the skeleton also detaches the program and closes its maps, both at shutdown and
    // when start() gives up halfway.
    ~Skeleton() { kernel_gate::destroy(gate); }
};

namespace {

int mapFd(bpf_map* map) { return bpf_map__fd(map); }

}  // namespace

KernelGate::KernelGate() = default;

KernelGate::~KernelGate() {
    KernelGate* self = this;
    // Clears the pointer only if it names this gate, so destroying one that never started leaves a
    // running one registered. It comes before the delete, so that later static calls no longer
    // find this gate.
    running.compare_exchange_strong(self, nullptr);
    delete _skeleton;
}

bool KernelGate::start(bool machineWide) {
    _machineWide = machineWide;
    std::string why;
    if (!bpfLsmActive(why)) {
        _absence = why;
        DriverLog::note("no kernel gate: " + why);
        return false;
    }
    // Silences libbpf's own output; a failure is told through _absence and the driver's log
    // instead.
    libbpf_set_print(nullptr);
    auto skeleton = std::make_unique<Skeleton>();
    skeleton->gate = kernel_gate::open_and_load();
    if (skeleton->gate == nullptr) {
        // Saved at once, because opening the lockdown file below may change errno.
        const int error = errno;
        _absence = "the kernel refused to load the BPF program (errno " + std::to_string(error) + ")";
        std::ifstream lockdown("/sys/kernel/security/lockdown");
        std::string mode;
        // The kernel puts the current mode in brackets: "none [integrity] confidentiality" lacks
        // "[none]", so lockdown is on and is named as a likely cause of the EPERM.
        if (error == EPERM && lockdown && std::getline(lockdown, mode) && mode.find("[none]") == std::string::npos) {
            _absence += "; kernel lockdown: " + mode;
        }
    } else if (kernel_gate::attach(skeleton->gate) != 0) {
        _absence = "the BPF program did not attach (errno " + std::to_string(errno) + ")";
    }
    // Covers both failures above; the unique_ptr then unloads whatever was loaded.
    if (!_absence.empty()) {
        DriverLog::warn("no kernel gate: " + _absence);
        return false;
    }
    // Stored before the gate is published, so a static call that sees the pointer also finds the
    // maps.
    _skeleton = skeleton.release();
    running.store(this);
    DriverLog::note("kernel gate active on bprm_check_security, mmap_file and file_mprotect");
    return true;
}

void KernelGate::tellAnswers(const VL::DriverAdapter::UnhashedAnswers& answers) {
    if (!active()) return;
    std::lock_guard lock(_mutex);
    const int users = mapFd(_skeleton->gate->maps.refusing_users);
    std::set<std::uint32_t> now;
    for (const auto& [uid, refuses] : answers.users) {
        // Without the whole machine held, only the users the service named refuse.
        if (!refuses && !(_machineWide && answers.refuseByDefault)) continue;
        // A 0 is written only as an exception to refusal by default. With the machine held and
        // that default on, {1000: false} stores 0 for 1000; otherwise the user is skipped, and an
        // entry left from an earlier call is deleted below.
        const std::uint32_t value = refuses ? 1 : 0;
        if (bpf_map_update_elem(users, &uid, &value, BPF_ANY) == 0) now.insert(uid);
    }
    // Old entries go after the new ones are written, so a user who stays in the list has no moment
    // without an entry.
    for (std::uint32_t gone : _users) {
        if (now.count(gone) == 0) bpf_map_delete_elem(users, &gone);
    }
    _users = std::move(now);
    const std::uint32_t zero = 0;
    gate_config config{};
    config.refuse_by_default = _machineWide && answers.refuseByDefault ? 1 : 0;
    bpf_map_update_elem(mapFd(_skeleton->gate->maps.gate_config), &zero, &config, BPF_ANY);
}

void KernelGate::setAgentProcesses(const std::set<std::uint32_t>& pids) {
    if (!active()) return;
    std::lock_guard lock(_mutex);
    const int agent = mapFd(_skeleton->gate->maps.agent_tgids);
    const std::uint32_t one = 1;
    // Ended processes leave first, which makes room for the new ones. As _agent holds only pids
    // whose update succeeded, the next call deletes just what was really entered.
    for (std::uint32_t gone : _agent) {
        if (pids.count(gone) == 0) bpf_map_delete_elem(agent, &gone);
    }
    std::set<std::uint32_t> now;
    for (std::uint32_t pid : pids) {
        if (bpf_map_update_elem(agent, &pid, &one, BPF_ANY) == 0) now.insert(pid);
    }
    _agent = std::move(now);
}

void KernelGate::execAllowed(const FileStamp& stamp) {
    if (!active()) return;
    file_key key{stamp.inode, stamp.device, 0};
    // Storing the change time beside the inode and device lets a file altered since its verdict be
    // told from the one that was allowed.
    file_stamp value{stamp.ctimeSec, stamp.ctimeNsec, 0};
    if (bpf_map_update_elem(mapFd(_skeleton->gate->maps.exec_stamps), &key, &value, BPF_ANY) == 0) {
        std::lock_guard lock(_mutex);
        // Counts successful writes, not entries present: a repeated stamp counts again, and
        // deletions do not lower it.
        ++_stamps;
    }
}

void KernelGate::execAnsweredAlone(const FileStamp& stamp) {
    if (!active()) return;
    file_key key{stamp.inode, stamp.device, 0};
    // A file without a stamp makes the delete fail, which is harmless and ignored.
    bpf_map_delete_elem(mapFd(_skeleton->gate->maps.exec_stamps), &key);
}

// The bound on the rounds ends the walk even if execAllowed() keeps adding stamps meanwhile, as it
// writes to the map without taking _mutex.
void KernelGate::forgetStamps() {
    if (!active()) return;
    const int stamps = mapFd(_skeleton->gate->maps.exec_stamps);
    file_key key{};
    // Deleting the first key each round walks the whole map whatever its order.
    for (std::size_t i = 0; i < GATE_MAX_STAMPS && bpf_map_get_next_key(stamps, nullptr, &key) == 0; ++i) {
        bpf_map_delete_elem(stamps, &key);
    }
}

void KernelGate::markMount(std::uint64_t id, uid_t owner, ino_t ns) {
    // Held over both the bookkeeping and the map update, so unmarkNamespace() cannot run between
    // them and leave an id in the table that _marks has forgotten.
    std::lock_guard lock(_mutex);
    bool first = false;
    const auto take = _marks.take(id, owner, ns, first);
    if (first) {
        DriverLog::warn("user " + std::to_string(owner) + " has " + std::to_string(UserMarks) +
                        " mounts in the kernel gate's table: starts from their further mounts are refused there for "
                        "users who refuse content without a hash");
    }
    if (take != GateMarks::Take::Add) return;
    const std::uint32_t one = 1;
    const bool ok = bpf_map_update_elem(mapFd(_skeleton->gate->maps.marked_mounts), &id, &one, BPF_ANY) == 0;
    ++(ok ? _marked : _markFailures);
    // Warns at the first failure only; later ones show in the markFailures count.
    if (!ok && _markFailures == 1) {
        DriverLog::warn("the kernel gate's table of marked mounts is full: starts from mounts marked later are refused "
                        "for users who refuse content without a hash");
    }
}

void KernelGate::unmarkNamespace(ino_t ns) {
    std::lock_guard lock(_mutex);
    for (std::uint64_t id : _marks.forget(ns)) bpf_map_delete_elem(mapFd(_skeleton->gate->maps.marked_mounts), &id);
}

#else

struct KernelGate::Skeleton {};

KernelGate::KernelGate() = default;
KernelGate::~KernelGate() = default;

bool KernelGate::start(bool machineWide) {
    _machineWide = machineWide;
    std::string why;
    // An inactive bpf LSM is named first, since a driver built with the gate could not run it on
    // that kernel either.
    _absence = bpfLsmActive(why) ? "this driver was built without it (clang, bpftool, libbpf or the kernel's BTF missing)"
                                 : why;
    DriverLog::note("no kernel gate: " + _absence);
    return false;
}

void KernelGate::tellAnswers(const VL::DriverAdapter::UnhashedAnswers&) {}
void KernelGate::setAgentProcesses(const std::set<std::uint32_t>&) {}
void KernelGate::execAllowed(const FileStamp&) {}
void KernelGate::execAnsweredAlone(const FileStamp&) {}
void KernelGate::forgetStamps() {}
void KernelGate::markMount(std::uint64_t, uid_t, ino_t) {}
void KernelGate::unmarkNamespace(ino_t) {}

#endif

void KernelGate::noteMarked(int fd, uid_t owner, ino_t ns) {
    KernelGate* gate = running.load();
    if (gate == nullptr) return;
    // A mount whose id the kernel does not tell is left out of the table.
    if (const auto id = mountIdOf(fd)) gate->markMount(*id, owner, ns);
}

void KernelGate::forgetNamespace(ino_t ns) {
    if (KernelGate* gate = running.load()) gate->unmarkNamespace(ns);
}

void KernelGate::noteMarkedPath(const std::string& path) {
    if (running.load() == nullptr) return;
    // O_PATH gives a descriptor for the mount id without opening the file for reading, so no read
    // permission on it is needed.
    Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (fd.valid()) noteMarked(fd.get());
}

nlohmann::json KernelGate::stateJson() const {
    std::lock_guard lock(_mutex);
    nlohmann::json state = {{"active", active()}};
    // An inactive gate reports only the reason, as the counts below describe maps it does not
    // have.
    if (!active()) {
        state["why"] = _absence;
        return state;
    }
    state["machineWide"] = _machineWide;
    state["refusingUsers"] = _users;
    state["agentProcesses"] = _agent.size();
    state["markedMounts"] = _marked;
    state["marks"] = _marks.stateJson();
    state["markFailures"] = _markFailures;
    state["execStamps"] = _stamps;
    return state;
}

}  // namespace VlDriver
