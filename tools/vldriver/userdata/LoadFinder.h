#pragma once
// Finds, for one program start held in its exec, the objects the start makes the dynamic
// loader load before any code of the program runs (LoaderNames): read from the held execve's own
// environment and, when the held file is the loader started directly, from its arguments. Each
// is found as the starting process would find it (ProcessView) and opened without blocking; one
// that a user's FUSE daemon serves is never read: its O_PATH descriptor stands for it, to be
// judged by its path. Only loadable ELF files count (the loader fails on anything else).
//
// The held file is the loader in two ways: started directly (`ld.so ./program`, under any name
// or as a copy), or mapped by the kernel as the interpreter of the program an exec starts
// (every dynamically linked start). The kernel itself tells them apart: within one execve it
// asks for the program first, then for the interpreter its "#!" line or PT_INTERP names, and
// each ask waits for this search, so the files held before in the same call (the same held
// call: HeldExec::call) are known when the loader is. A loader held after an ELF program maps
// that program; one held first, or after scripts only, was started directly, with the
// arguments the scripts' "#!" lines put before the exec's own.
//
// With Walk::CachedOnly nothing waits on a file system: what would (a lookup not cached, a file
// on a FUSE or network mount) ends the search with needsWait, to be done again on a thread that
// may wait.
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "LoaderNames.h"
#include "Fd.h"
#include "MountIndex.h"
#include "ProcessView.h"
#include "ProgramHead.h"
#include "Platform/DeviceChannel/SharedHandle.h"

namespace VlDriver {

struct LoadRequest {
    std::uint64_t id = 0;
    std::uint32_t pid = 0;
    struct stat info {};   // of the held file
    bool slow = false;     // the held file lies on a FUSE or network file system
    VL::Platform::SharedHandlePtr image;  // the held file
};

struct FoundObject {
    LoaderNames::Kind kind = LoaderNames::Kind::Preload;
    Fd fd;                  // read-only, or O_PATH when `pathOnly`
    bool pathOnly = false;  // served by a user's FUSE daemon: judged by its path
    bool slow = false;      // on a FUSE or network file system
    bool remote = false;    // on a network file system
};

struct LoadOutcome {
    bool needsWait = false;  // search again with Walk::MayWait
    bool refuse = false;     // the start names more than can be judged, or what cannot be found as it would be
    std::string why;         // with refuse
    std::vector<FoundObject> objects;
};

class LoadFinder {
public:
    // Found objects past this many refuse the start; so do names past LoaderNames::MaxNames.
    static constexpr std::size_t MaxObjects = 64;

    explicit LoadFinder(MountIndex& mounts) : _mounts(mounts) {}

    // Thread-safe: the local and the waiting search run at the same time.
    LoadOutcome find(const LoadRequest& request, ProcessView::Walk walk);

    // Whether the held file needs no search of its own: a later file of an exec call whose
    // environment was searched already and named nothing (the interpreter a script names, the
    // loader mapped for a program), known by a head read before. Reads only the held call's
    // registers: no memory of the process, nothing of a file system, so the poll loop may ask.
    bool settled(const LoadRequest& request);

private:
    // A file held before in the same call.
    struct Step {
        dev_t device;
        ino_t inode;
        bool read;  // false: its head could not be read
        ProgramHead head;
        std::string path;  // as the driver sees it
    };
    struct Call {
        std::uint64_t call = 0;
        std::vector<Step> steps;
        bool clean = false;  // its environment was searched and named nothing
    };

    // The head of the held file; nullopt when it is not read (a FUSE or network file).
    std::optional<ProgramHead> heldHead(const LoadRequest& request);
    // The head read before, by the file's identity and times.
    std::optional<ProgramHead> knownHead(const LoadRequest& request);
    // Failed: it exists but cannot be opened or read (refuses the start).
    enum class Opened { Skip, Object, Wait, Failed };
    Opened open(std::uint32_t pid, ProcessView::Found& found, ProcessView::Walk walk, FoundObject& object);

    MountIndex& _mounts;
    std::mutex _mutex;
    using Identity = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t>;
    std::map<Identity, ProgramHead> _heads;       // by the file's identity and times
    std::unordered_map<std::uint32_t, Call> _calls;  // by pid
};

}  // namespace VlDriver
