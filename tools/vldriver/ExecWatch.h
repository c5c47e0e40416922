#pragma once
// Holds real program starts: FAN_OPEN_EXEC_PERM marks on the configured folders (files
// directly in them; never the whole machine), each held start queued as an execution entry
// whose verdict becomes FAN_ALLOW or FAN_DENY. A process seen for the first time gets a
// create entry, and its end (seen on a pidfd) an exit entry.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DriverState.h"
#include "Platform/Drives/DriveMap.h"

namespace VlDriver {

class ExecWatch {
public:
    ~ExecWatch();

    // False with `error` when fanotify or a mark is not available. `allowAll`: every held
    // start is allowed at once, nothing queued (the cost of the hold alone, for benchmarks).
    bool start(const std::vector<std::string>& folders, bool allowAll, std::string& error);
    bool active() const { return _fanotify >= 0; }
    int fd() const { return _fanotify; }

    // Reads the pending permission events.
    void onReadable(DriverState& state, const VL::Platform::DriveMap& drives);

    // pidfds of the processes being followed.
    std::vector<int> processFds() const;
    void onProcessEnd(int pidfd, DriverState& state);

private:
    void follow(std::uint32_t pid, std::uint32_t parent, DriverState& state);

    int _fanotify = -1;
    bool _allowAll = false;
    std::uint64_t _sequence = 0;
    struct Followed {
        std::uint32_t pid;
        std::uint32_t parent;
    };
    std::map<int, Followed> _processes;  // by pidfd
    std::set<std::uint32_t> _seen;
};

}  // namespace VlDriver
