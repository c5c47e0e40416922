#include "LateStarts.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <memory>

#include "DriverLog.h"
#include "FdTarget.h"
#include "Listener.h"
#include "ProcessFacts.h"
#include "ProcessLives.h"
#include "Platform/Environment/DescriptorRecord.h"
#include "Platform/Environment/MountProvenanceIndex.h"
#include "Platform/File/UntrustedOpen.h"

namespace VlDriver {

LateStarts::~LateStarts() { stop(); }

bool LateStarts::start(std::string& error) {
    _wake = VL::Platform::WakeFd::make();
    if (!_wake.valid()) {
        error = "eventfd: " + describeErrno(errno);
        return false;
    }
    _thread = std::thread([this] { loop(); });
    return true;
}

void LateStarts::stop() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _more.notify_all();
    if (_thread.joinable()) _thread.join();
    _lanes.stop();
}

void LateStarts::check(std::uint32_t pid) {
    {
        std::lock_guard lock(_mutex);
        // A pid waiting already is looked at once, with the image it runs then.
        if (!_queued.insert(pid).second) return;
        _waiting.push_back(pid);
    }
    _more.notify_one();
}

std::uint64_t LateStarts::overCap() const {
    std::lock_guard lock(_mutex);
    return _overCap;
}

std::vector<LateStart> LateStarts::take() {
    std::lock_guard lock(_mutex);
    _wake.drain();
    return std::exchange(_ready, {});
}

void LateStarts::loop() {
    for (;;) {
        std::uint32_t pid = 0;
        {
            std::unique_lock lock(_mutex);
            _more.wait(lock, [&] { return _stopping || !_waiting.empty(); });
            if (_stopping) return;
            pid = _waiting.front();
            _waiting.pop_front();
            _queued.erase(pid);
        }
        sort(pid);
    }
}

bool LateStarts::inScope(const std::string& image) const {
    if (_folders.empty()) return true;
    for (const auto& folder : _folders) {
        if (image.size() > folder.size() && image.compare(0, folder.size(), folder) == 0 && image[folder.size()] == '/') {
            return true;
        }
    }
    return false;
}

void LateStarts::sort(std::uint32_t pid) {
    // The process first, so the image read and the process ended are the same one.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (!pidfd.valid()) return;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // Without opening it (an open of a marked file is one more held open): most execs were held.
    // Its attributes as the inode keeps them (AT_STATX_DONT_SYNC): no file system is asked.
    struct statx info {};
    if (::statx(AT_FDCWD, link.c_str(), AT_STATX_DONT_SYNC, STATX_INO | STATX_MNT_ID, &info) != 0) {
        // A FUSE file system that refuses the driver (one mounted without allow_other, or inside
        // a user namespace) still tells its device and mount when asked for nothing, and the
        // inode is the kernel's record of a descriptor: the file system is not asked.
        Fd path(::open(link.c_str(), O_PATH | O_CLOEXEC));
        const auto record = path.valid() ? VL::Platform::readDescriptorRecord(path.get()) : std::nullopt;
        if (::statx(AT_FDCWD, link.c_str(), AT_STATX_DONT_SYNC, 0, &info) != 0 || !record) return;
        info.stx_ino = record->inode;
        info.stx_mnt_id = static_cast<std::uint64_t>(record->mountId);
    }
    const dev_t device = makedev(info.stx_dev_major, info.stx_dev_minor);
    if (_held.completed(pid, device, info.stx_ino)) return;
    Candidate candidate;
    candidate.imagePath = linkTarget(link);
    if (!inScope(candidate.imagePath)) return;
    // The real user: a process that makes itself not dumpable turns its /proc folder root's,
    // never its status line's uid.
    const auto user = readProcessUser(pid);
    if (!user || !processLives(&pidfd)) return;
    candidate.pid = pid;
    candidate.user = *user;
    candidate.pidfd = std::move(pidfd);
    candidate.device = device;
    candidate.mountId = info.stx_mnt_id;
    auto shared = std::make_shared<Candidate>(std::move(candidate));
    if (!_lanes.post(shared->user, [this, shared] { examine(*shared); })) endAtCap(*shared);
}

void LateStarts::endAtCap(Candidate& candidate) {
    // Stopped first: what it makes is then all there is when its facts are read.
    ::syscall(SYS_pidfd_send_signal, candidate.pidfd.get(), SIGSTOP, nullptr, 0);
    std::uint32_t parent = 0;
    std::uint64_t startTime = 0;
    readProcessStat(candidate.pid, parent, startTime);
    RefusedStart facts = RefusedStart::of(candidate.pid, startTime);
    facts.execNs = _tree.execAtNs(candidate.pid);
    _ends.refuse(candidate.user, facts, std::move(candidate.pidfd));
    std::lock_guard lock(_mutex);
    ++_overCap;
    if (!_told.insert(candidate.user).second) return;
    DriverLog::warn("user " + std::to_string(candidate.user) +
                    " has too many late starts waiting to be judged: their further ones are ended as refused");
}

void LateStarts::examine(Candidate& candidate) {
    const std::uint32_t pid = candidate.pid;
    LateStart late;
    late.pid = pid;
    late.user = candidate.user;
    late.imagePath = std::move(candidate.imagePath);
    // The Platform's classification: opened only where the bytes can be read and nobody stands
    // behind them; an overlay whose layers are a user's word may hide their FUSE. A mount of the
    // kernel's own (id 0: a memfd's) is in no table: only its descriptor tells a memfd, and no
    // table is read for it. Another mount the index does not know yet is looked up in the
    // table of the process's namespace, on this lane: its user's time.
    const bool internal = candidate.mountId == 0;
    if (!internal) {
        const auto provenance = _mounts.provenanceOf(pid, candidate.mountId, candidate.device);
        late.pathOnly = !VL::Platform::mayBeRead(provenance) || VL::Platform::userStandsBehind(provenance);
    }
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    if (!late.pathOnly) {
        auto image = VL::Platform::openProcessImage(static_cast<pid_t>(pid));
        // Of the kernel's own mounts only a memfd's file is read (without a process: no table).
        const bool readable =
            image.regular() && (!internal || VL::Platform::MountProvenanceIndex::shared().originOf(image.fd.get()).provenance ==
                                                 VL::Platform::MountProvenance::Memory);
        if (readable) {
            late.image = std::move(image.fd);
        } else {
            // Refused or gone: judged by its path, as content that cannot be read (a refusal the
            // starting user can cause is no way around the policy).
            late.pathOnly = true;
        }
    }
    if (late.pathOnly) {
        // O_PATH asks no file system to open anything, and is not stat'ed either: an executed
        // image is a regular file.
        late.image.reset(::open(link.c_str(), O_PATH | O_CLOEXEC));
        if (!late.image.valid()) return;
    }
    std::uint32_t parent = 0;
    std::uint64_t startTime = 0;
    readProcessStat(pid, parent, startTime);
    late.facts = RefusedStart::of(pid, startTime);
    late.facts.execNs = _tree.execAtNs(pid);
    ::fcntl(candidate.pidfd.get(), F_SETFD, FD_CLOEXEC);
    late.pidfd = std::move(candidate.pidfd);
    std::lock_guard lock(_mutex);
    _ready.push_back(std::move(late));
    _wake.signal();
}

}  // namespace VlDriver
