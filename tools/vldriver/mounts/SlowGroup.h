#pragma once
// One fanotify permission group for file systems whose opens may wait on a peer, with two
// threads of its own, so a stalled daemon or a lost server holds up only the starts from its
// own mounts:
//   - UsersOwn: every mount one user stands behind, by the Platform's classification (the key
//     is the user). Starts and opens are held. On one their daemon serves (their FUSE, an
//     overlay or bind over one) such a file is never stat'ed, opened or read by the driver
//     beyond what fanotify itself does (the daemon can make any question wait and serve each
//     reader other bytes), so the driver cannot tell a module from a data file there by its
//     bytes: an open is a module when the opening process's facts say so
//     (PermissionEvent::askLoader, LoaderVerdicts), and the service gets an O_PATH descriptor
//     of the file (PermissionEvent::pathOnly). A mount without allow_other, which refuses
//     root's look, is marked as its daemon's user (markAsOwner). Mounts a user made in a user
//     namespace of their own (FUSE there shows user_id=0) are keyed by the namespace's owner.
//     On an overlay whose layers are the user's word (UserStacked), which the kernel reads from
//     what it keeps as far as the tables tell, module opens are told by the file's head as on
//     RootServed, here where only this user's starts wait should a hidden layer be a daemon's
//     after all.
//   - RootServed: one FUSE file system whose daemon root runs, or one network file system
//     (the key is its device). Starts are held, and opens of loadable ELF files (modules).
// The reader reads the group (fanotify's own open of an event's descriptor may wait on the
// daemon) and hands each held open to the poll loop at once, before anything that may wait: a
// start with what /proc/self/fdinfo says of it (inode, mount), an open with its check still to
// do, so its deadline runs from the start. The worker does what may wait: marking a mount (the
// mark's path lookup may ask the daemon or server; the mount is reached once and its mount id
// checked before the mark), checking whether an opened file is a loadable ELF file
// (RootServed only), and closing the descriptors, which it owns (a FUSE close sends FLUSH and
// waits for its answer); a descriptor let go once the worker has ended is closed on a thread
// of its own. A worker that falls far behind pauses the reader: only this
// group's starts then wait in the kernel.
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Fd.h"
#include "Gate.h"
#include "MarkHeldStarts.h"
#include "PermissionEvent.h"
#include "Marking.h"
#include "Platform/Environment/MountTable.h"

namespace VlDriver {

class SlowGroup {
public:
    enum class Kind { UsersOwn, RootServed };

    struct Checked {
        std::uint64_t checkId = 0;
        bool module = false;  // a loadable ELF file: the service judges it
    };
    struct Taken {
        std::vector<PermissionEvent> opens;    // starts for the service, and opens whose check waits
        std::vector<Checked> checked;   // after the opens they belong to
    };

    SlowGroup(Kind kind, std::string key, const Gate& gate, MarkHeldStarts& held);
    ~SlowGroup();
    SlowGroup(const SlowGroup&) = delete;
    SlowGroup& operator=(const SlowGroup&) = delete;

    // Makes the group and starts its threads; false with `error`.
    bool start(std::string& error);
    // Marks the mount's file system in this group, on the worker: through `source.reached` (its
    // root as another namespace reaches it) when given, else through its mount point; for the
    // opens `source.provenance` lets the driver read (all of them on RootServed); as
    // `daemonUid`:`daemonGid` where root may not look (a user's FUSE mount). A mark that fails is
    // tried again after 1 s, doubling to 60 s, while the mount may still be there (WARN once a
    // step); meanwhile starts from the mount are judged after they began.
    void mark(const VL::Platform::MountEntry& mount, MountSource source, uid_t daemonUid, gid_t daemonGid);
    // Whether it may still hold something: a mark is still to be tried, or one of the mounts it
    // marked is one of `live` (the mount ids of the driver's own table) or one of another
    // namespace (not followed here, kept for good). Retries of mounts that are gone (an own
    // mount not in `live`, another namespace's no longer followed) end here. A group whose
    // every mark failed for good holds nothing.
    bool keep(const std::set<int>& live);
    // Readable when take() has something.
    int wakeFd() const;
    Taken take();
    // Ends both threads. False when one of them did not end within `grace` (it waits on its
    // file system): the group must then be left alive, to end with the process.
    bool stop(std::chrono::milliseconds grace);

    Kind kind() const { return _kind; }
    const std::string& key() const { return _key; }
    nlohmann::json stateJson() const;

private:
    struct Shared;

    Kind _kind;
    std::string _key;
    // Shared with both threads, which keep it alive should they outlive this object.
    std::shared_ptr<Shared> _shared;
};

}  // namespace VlDriver
