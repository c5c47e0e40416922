#pragma once
// The mounts of the driver's mount namespace, followed while it runs: /proc/self/mountinfo is
// kept open and polled for POLLPRI, which the kernel raises on every mount and unmount. Each
// read hands out the mounts not seen before (by mount id, which a new mount never shares with
// a live one), so a file system mounted while the driver runs is marked like the first ones.
// Each read is classified by the Platform's one classification of mounts (MountProvenance), the
// one the service uses too.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Fd.h"
#include "Platform/Environment/MountProvenance.h"
#include "Platform/Environment/MountTable.h"

namespace VlDriver {

// What a mount is to the driver.
enum class MountRole {
    Skip,    // nothing can run from it (proc, sysfs, cgroup, devpts, devtmpfs, ...)
    Local,   // a local file system: its events are read where they cannot block
    Slow,    // FUSE and network file systems: opening their files may wait on a peer
};

MountRole roleOf(const VL::Platform::MountEntry& mount);
// NFS, SMB/CIFS, Ceph, 9p, AFS, GlusterFS and the FUSE network file systems (sshfs, ...).
bool isRemoteType(const std::string& fsType);

class MountWatch {
public:
    // False with `error` when /proc/self/mountinfo cannot be opened.
    bool open(std::string& error);
    // Polled for POLLPRI.
    int fd() const { return _fd.get(); }

    // The mounts that appeared since the last call (all of them on the first).
    std::vector<VL::Platform::MountEntry> added();
    // The mounts of the last read, and their classification.
    const std::vector<VL::Platform::MountEntry>& current() const { return _current; }
    std::shared_ptr<const VL::Platform::MountClassification> classified() const { return _classified; }

private:
    Fd _fd;
    std::set<int> _known;  // mount ids of the last read
    std::vector<VL::Platform::MountEntry> _current;
    std::shared_ptr<const VL::Platform::MountClassification> _classified =
        std::make_shared<const VL::Platform::MountClassification>(VL::Platform::MountClassification::ofInitial({}));
};

}  // namespace VlDriver
