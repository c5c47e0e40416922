#include "TableLanes.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "Platform/Environment/DescriptorRecord.h"
#include "Platform/Environment/MountInfoFile.h"
#include "ProcessReach.h"

namespace VlDriver {

bool TableLanes::read(uid_t owner, ino_t ns, std::shared_ptr<NamespaceTable> table,
                      std::shared_ptr<const VL::Platform::MountClassification> initial, std::vector<std::uint32_t> processes) {
    std::lock_guard lock(_core->mutex);
    if (_core->stopping) return false;
    auto lane = _core->lanes.find(owner);
    if (lane == _core->lanes.end()) {
        if (_core->lanes.size() >= MaxLanes) return false;
        lane = _core->lanes.emplace(owner, std::make_unique<Lane>()).first;
        ++_core->started;
        // Detached: a read the kernel makes slow is never waited for.
        std::thread(loop, _core, owner).detach();
    }
    lane->second->jobs.push_back(Job{ns, std::move(table), std::move(initial), std::move(processes)});
    lane->second->more.notify_one();
    return true;
}

std::vector<TableResult> TableLanes::take() {
    _core->wake.drain();
    std::lock_guard lock(_core->mutex);
    std::vector<TableResult> done;
    done.swap(_core->done);
    return done;
}

void TableLanes::stop() {
    std::lock_guard lock(_core->mutex);
    _core->stopping = true;
    for (auto& [owner, lane] : _core->lanes) lane->more.notify_all();
}

std::uint64_t TableLanes::started() const {
    std::lock_guard lock(_core->mutex);
    return _core->started;
}

std::size_t TableLanes::lanes() const {
    std::lock_guard lock(_core->mutex);
    return _core->lanes.size();
}

void TableLanes::loop(std::shared_ptr<Core> core, uid_t owner) {
    std::unique_lock lock(core->mutex);
    for (;;) {
        Lane& lane = *core->lanes[owner];
        const bool work = lane.more.wait_for(lock, IdleFor, [&] { return core->stopping || !lane.jobs.empty(); });
        if (!work || core->stopping) break;
        Job job = std::move(lane.jobs.front());
        lane.jobs.pop_front();
        lock.unlock();
        TableResult result = readOne(job, core->runsFrom);
        lock.lock();
        core->done.push_back(std::move(result));
        core->wake.signal();
    }
    core->lanes.erase(owner);
}

TableResult TableLanes::readOne(const Job& job, const RunsFrom& runsFrom) {
    TableResult result;
    result.ns = job.ns;
    auto table = VL::Platform::readMountInfoAt(job.table->table.get(), MaxMounts);
    if (!table) {
        // Nothing such a process reaches can be told.
        result.unreachable.insert(job.processes.begin(), job.processes.end());
        return result;
    }
    result.read = true;
    result.classified = std::make_shared<const VL::Platform::MountClassification>(
        VL::Platform::MountClassification::ofOther(std::move(*table), job.table->userOwned, *job.initial));
    const auto& classified = *result.classified;
    result.mounts = classified.entries();
    auto& known = job.table->known;
    std::set<int> unwalked;
    for (const auto& mount : result.mounts) {
        if (known.count(mount.mountId) != 0) continue;
        if (!runsFrom(mount)) {
            known.insert(mount.mountId);
            continue;
        }
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC;
        // A mount point is a plain path; a link in its way was put there since.
        how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_CACHED;
        Fd root(static_cast<int>(::syscall(SYS_openat2, job.table->root.get(), mount.mountPoint.c_str(), &how, sizeof how)));
        if (!root.valid() && errno == EAGAIN) {
            // The walk would wait: tried at the next change, meanwhile reached through a process.
            unwalked.insert(mount.mountId);
            continue;
        }
        // The kernel's record of the descriptor, not a question to the file system (a FUSE
        // mount without allow_other refuses every other user's stat, root's too).
        const auto record = root.valid() ? VL::Platform::readDescriptorRecord(root.get()) : std::nullopt;
        // Hidden under a later mount (or gone): tried again once that one goes, meanwhile
        // reached through a process that is inside it.
        if (!record || record->mountId != mount.mountId) {
            unwalked.insert(mount.mountId);
            continue;
        }
        known.insert(mount.mountId);
        job.table->reached.insert(mount.device);
        result.reached.push_back(ReachedMount{mount, std::make_shared<Fd>(std::move(root)), classified.provenance(mount.mountId)});
    }
    reachThrough(job, runsFrom, result, unwalked);
    // What a process may still reach there (by path where the walk would wait, through another
    // process into a hidden one) is held only where its file system is marked through another.
    bool covered = true;
    for (const int id : unwalked) {
        const dev_t device = classified.mount(id)->device;
        if (job.table->reached.count(device) == 0 && job.initial->mountsOfDevice(device).empty()) covered = false;
    }
    result.whole = !job.table->userOwned || covered;
    return result;
}

void TableLanes::reachThrough(const Job& job, const RunsFrom& runsFrom, TableResult& result, std::set<int>& unwalked) {
    const auto& classified = *result.classified;
    auto& known = job.table->known;
    for (const std::uint32_t pid : job.processes) {
        const auto reached = reachOf(pid, MaxDescriptors);
        if (!reached) {
            result.unreachable.insert(pid);
            continue;
        }
        for (const auto& [mountId, path] : *reached) {
            if (known.count(mountId) != 0 || kernelInternalMount(mountId)) continue;
            const VL::Platform::MountEntry* mount = classified.mount(mountId);
            if (!mount) {
                // The driver's own mounts are its own to mark; any other is in no table (detached).
                if (!job.initial->mount(mountId)) result.unreachable.insert(pid);
                continue;
            }
            known.insert(mountId);
            unwalked.erase(mountId);
            if (!runsFrom(*mount)) continue;
            job.table->reached.insert(mount->device);
            result.reached.push_back(ReachedMount{*mount, path, classified.provenance(mountId)});
        }
    }
}

}  // namespace VlDriver
