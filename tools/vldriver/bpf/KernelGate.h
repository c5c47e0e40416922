#pragma once
// The kernel gate: a BPF program on the LSM hooks bprm_check_security, mmap_file and
// file_mprotect, loaded where the bpf LSM is active (/sys/kernel/security/lsm lists "bpf"). It
// cannot wait for the service; it refuses at once what the fanotify road cannot hold:
//   - for a user whose policy refuses content without a hash (the service's
//     IOCTL_UNHASHED_ANSWERS; root never): an exec or an executable mapping of a file on a mount
//     the driver holds no mark on (memfd and every kernel-internal mount included);
//   - for every user: an exec of a file whose change time differs from the one it had when it was
//     handed to the service, which allowed it (a write during or after the hold).
// The agent's own processes always pass. The links belong to the driver's process: they go with
// it, whatever ends it. Built only where clang, bpftool, libbpf and the kernel's BTF were found;
// without it, or where the LSM is off, everything works as without the gate (logged once).
//
// With --watch only the watched folders' mounts are marked, and a user the service did not name
// gets no refusal (the default is the machine's only when the driver holds the whole machine).
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "FileStamp.h"
#include "GateMarks.h"
#include "Keelhold/DriverAdapter/UnhashedAnswers.h"

namespace VlDriver {

class KernelGate {
public:
    KernelGate();
    ~KernelGate();
    KernelGate(const KernelGate&) = delete;
    KernelGate& operator=(const KernelGate&) = delete;

    // Loads and attaches the program; false (with the reason logged once) where it cannot be.
    // `machineWide`: a user the service did not name gets its default.
    bool start(bool machineWide);
    bool active() const { return _skeleton != nullptr; }

    void tellAnswers(const VL::DriverAdapter::UnhashedAnswers& answers);
    void setAgentProcesses(const std::set<std::uint32_t>& pids);
    // An exec the service allowed (stamp taken when it was handed over), or one the driver
    // answered alone, whose earlier stamp no longer says what the service read.
    void execAllowed(const FileStamp& stamp);
    void execAnsweredAlone(const FileStamp& stamp);
    // The session ended: with no service, no exec is refused for a stamp.
    void forgetStamps();

    // The mount of `fd` (any descriptor on it, O_PATH too) holds a mark of a hold group now; it
    // was marked in namespace `ns` (0: the driver's own) of `owner` (GateMarks: capped per owner).
    static void noteMarked(int fd, uid_t owner = 0, ino_t ns = 0);
    // The same for the mount at `path` of the driver's own namespace (never waits on a daemon).
    static void noteMarkedPath(const std::string& path);
    // The namespace is no longer followed: its mounts leave the table.
    static void forgetNamespace(ino_t ns);

    nlohmann::json stateJson() const;

private:
    struct Skeleton;
    void markMount(std::uint64_t id, uid_t owner, ino_t ns);
    void unmarkNamespace(ino_t ns);

    // Of the table's GATE_MAX_MARKED: root's marks may take half, each user's a thirty-second.
    static constexpr std::size_t RootMarks = 32768;
    static constexpr std::size_t UserMarks = 2048;

    Skeleton* _skeleton = nullptr;
    bool _machineWide = false;
    mutable std::mutex _mutex;
    std::set<std::uint32_t> _users;   // in refusing_users now
    std::set<std::uint32_t> _agent;   // in agent_tgids now
    GateMarks _marks{UserMarks, RootMarks};
    std::uint64_t _marked = 0;
    std::uint64_t _markFailures = 0;
    std::uint64_t _stamps = 0;
    std::string _absence;
};

}  // namespace VlDriver
