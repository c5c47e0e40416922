#pragma once
// Other namespaces' mount tables, read on lanes of their owners (the uid owning a namespace's
// user namespace): a table the kernel takes seconds to read (tens of thousands of stacked
// mounts) costs only its owner, never the poll loop or another owner. A lane is one thread,
// made when its owner has a table to read and ended after IdleFor without one; at most MaxLanes
// at once (past them a read is refused: its namespace is unknown). A table of more than
// MaxMounts mounts is not read past them (its namespace is unknown). Each read is classified
// and the mounts a program can run from reached through the namespace's root on the lane (a
// walk through stacked mounts is the kernel's time too); marking them is the poll loop's, which
// takes the results once wakeFd() is readable. At most one read of a namespace runs at a time
// (the caller asks again after its result), so its `known` is the lane's alone meanwhile.
// With a read go the processes whose starts wait for it (a user's namespace): the mounts each
// reaches through its working folder, root and descriptors (ProcessReach) are marked too, so a
// mount hidden under a later one is held all the same; a process that reaches a mount no table
// shows (detached) is told, and so is a runnable mount of a user's namespace that neither the
// walk from the cache nor any such process reached, unless its file system is marked through
// another mount (the driver's own, or one reached).
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Fd.h"
#include "MountIndex.h"
#include "Platform/Environment/MountProvenance.h"
#include "Platform/Environment/MountTable.h"
#include "Platform/File/WakeFd.h"

namespace VlDriver {

// One followed namespace as its reads need it.
struct NamespaceTable {
    Fd root;   // a member's root, O_PATH: its mount points are relative to it
    Fd table;  // a member's mountinfo, read again at offset 0
    bool userOwned = false;
    std::set<int> known;  // mount ids reached or left alone for good (the lane's, during a read)
    std::set<dev_t> reached;  // the file systems of the mounts reached (the lane's too)
};

// A mount a program can run from, reached through the namespace's root with its id checked.
struct ReachedMount {
    VL::Platform::MountEntry mount;
    std::shared_ptr<Fd> root;
    VL::Platform::MountProvenance provenance;
};

struct TableResult {
    ino_t ns = 0;
    bool read = false;  // false: unreadable, or past MaxMounts
    std::vector<VL::Platform::MountEntry> mounts;  // classified
    std::shared_ptr<const VL::Platform::MountClassification> classified;  // of `mounts`
    std::vector<ReachedMount> reached;             // not reached before
    std::set<std::uint32_t> unreachable;  // processes that reach a mount no table shows
    bool whole = true;  // false: a runnable mount of a user's namespace whose file system nothing reached
};

class TableLanes {
public:
    using RunsFrom = std::function<bool(const VL::Platform::MountEntry&)>;

    static constexpr std::size_t MaxLanes = 1024;
    static constexpr std::size_t MaxMounts = MountIndex::MaxTableMounts;
    static constexpr std::chrono::seconds IdleFor{10};
    // A process with more descriptors is not looked through: it reaches what cannot be told.
    static constexpr std::size_t MaxDescriptors = 4096;

    explicit TableLanes(RunsFrom runsFrom) : _core(std::make_shared<Core>(std::move(runsFrom))) {}
    ~TableLanes() { stop(); }
    TableLanes(const TableLanes&) = delete;
    TableLanes& operator=(const TableLanes&) = delete;

    bool valid() const { return _core->wake.valid(); }
    int wakeFd() const { return _core->wake.get(); }
    // Queues a read of `ns` on `owner`'s lane, and a look through each of `processes`; false
    // when every lane is taken.
    bool read(uid_t owner, ino_t ns, std::shared_ptr<NamespaceTable> table,
              std::shared_ptr<const VL::Platform::MountClassification> initial, std::vector<std::uint32_t> processes = {});
    // The reads done meanwhile.
    std::vector<TableResult> take();
    // Ends the lanes (a thread inside a read ends after it).
    void stop();

    std::uint64_t started() const;
    std::size_t lanes() const;

private:
    struct Job {
        ino_t ns;
        std::shared_ptr<NamespaceTable> table;
        std::shared_ptr<const VL::Platform::MountClassification> initial;
        std::vector<std::uint32_t> processes;
    };
    struct Lane {
        std::deque<Job> jobs;
        std::condition_variable more;
    };
    // Kept alive by each thread: one inside a slow read past the driver's end touches nothing freed.
    struct Core {
        explicit Core(RunsFrom from) : runsFrom(std::move(from)), wake(VL::Platform::WakeFd::make()) {}
        const RunsFrom runsFrom;
        mutable std::mutex mutex;
        bool stopping = false;
        std::map<uid_t, std::unique_ptr<Lane>> lanes;
        std::vector<TableResult> done;
        std::uint64_t started = 0;
        VL::Platform::WakeFd wake;
    };

    static void loop(std::shared_ptr<Core> core, uid_t owner);
    static TableResult readOne(const Job& job, const RunsFrom& runsFrom);
    // Marks what the job's processes reach that the walk did not; `unwalked`: the runnable
    // mounts the walk could not reach, less those reached so.
    static void reachThrough(const Job& job, const RunsFrom& runsFrom, TableResult& result, std::set<int>& unwalked);

    std::shared_ptr<Core> _core;
};

}  // namespace VlDriver
