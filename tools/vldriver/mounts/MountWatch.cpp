/*
 * Sorts mounts into roles by file system type alone, and finds new mounts by comparing each read
 * of mountinfo with the ids of the read before. open() has to succeed first, since added() returns
 * nothing without a descriptor. Each successful added() replaces the table, its classification and
 * the known ids together, so they describe one read.
 */
#include "MountWatch.h"

#include <fcntl.h>
#include <cerrno>

#include "Listener.h"
#include "Platform/Environment/MountInfoFile.h"

namespace VlDriver {

namespace {

// No program runs from these: kernel interfaces, or (devtmpfs) a tree only root writes.
const std::set<std::string> kPseudo = {
    "proc",      "sysfs",      "cgroup",  "cgroup2",   "devpts",   "devtmpfs", "mqueue",
    "debugfs",   "tracefs",    "securityfs", "pstore", "bpf",      "configfs", "fusectl",
    "hugetlbfs", "autofs",     "binfmt_misc", "efivarfs", "nsfs",  "rpc_pipefs", "selinuxfs",
    "nfsd",      "sockfs",     "pipefs",  "anon_inodefs"};

const std::set<std::string> kRemote = {"nfs",  "nfs4", "cifs", "smb3",      "smbfs",
                                       "ceph", "9p",   "afs",  "glusterfs", "fuse.sshfs",
                                       "fuse.glusterfs", "fuse.rclone", "fuse.s3fs"};

}  // namespace

bool isRemoteType(const std::string& fsType) { return kRemote.count(fsType) != 0; }

MountRole roleOf(const VL::Platform::MountEntry& mount) {
    if (kPseudo.count(mount.fsType) != 0) return MountRole::Skip;
    // The prefix test catches FUSE subtypes that kRemote does not list: "fuse.foo" is Slow though
    // isRemoteType says false.
    if (isRemoteType(mount.fsType) || mount.fsType == "fuse" || mount.fsType == "fuseblk" ||
        mount.fsType.rfind("fuse.", 0) == 0) {
        return MountRole::Slow;
    }
    return MountRole::Local;
}

bool MountWatch::open(std::string& error) {
    _fd.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!_fd.valid()) error = "cannot open /proc/self/mountinfo: " + describeErrno(errno);
    return _fd.valid();
}

std::vector<VL::Platform::MountEntry> MountWatch::added() {
    std::vector<VL::Platform::MountEntry> fresh;
    auto table = _fd.valid() ? VL::Platform::readMountInfoAt(_fd.get()) : std::nullopt;
    // A failed read leaves the known ids alone, so mounts made meanwhile still come out as fresh
    // at the next good one.
    if (!table) return fresh;
    std::set<int> now;
    _current = std::move(*table);
    _classified = std::make_shared<const VL::Platform::MountClassification>(
        VL::Platform::MountClassification::ofInitial(_current));
    for (const auto& mount : _current) {
        now.insert(mount.mountId);
        if (_known.count(mount.mountId) == 0) fresh.push_back(mount);
    }
    // Swapped, not merged, so ids of gone mounts drop out: after {21, 30}, a read of {21, 34}
    // returns 34 and forgets 30.
    _known.swap(now);
    return fresh;
}

}  // namespace VlDriver
