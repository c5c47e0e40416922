#pragma once
// Which mounts the kernel gate's table of marked mounts holds, by owner (the uid owning the
// namespace the mount was marked in; 0 for the driver's own) and namespace. One owner's marks
// have a cap of their own (root's a larger one), so a user who makes mounts past it costs only
// themselves: their further mounts stay out of the table, and the gate refuses starts from them
// for a user who refuses content without a hash, as from any mount without a mark (never an
// allow). A namespace's marks leave the table with it.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace VlDriver {

class GateMarks {
public:
    enum class Take { Add, Known, OverCap };

    GateMarks(std::size_t userCap, std::size_t rootCap) : _userCap(userCap), _rootCap(rootCap) {}

    // The mount `id` (its unique id) was marked in namespace `ns` of `owner`: Add when the table
    // is to hold it now; OverCap the first time its owner is past the cap is logged by the caller
    // (`firstOverCap`).
    Take take(std::uint64_t id, uid_t owner, ino_t ns, bool& firstOverCap);
    // The ids that namespace's marks had, now out of the bookkeeping (the table's to drop).
    std::vector<std::uint64_t> forget(ino_t ns);
    nlohmann::json stateJson() const;

private:
    struct Kept {
        uid_t owner;
        ino_t ns;
    };
    std::size_t capOf(uid_t owner) const { return owner == 0 ? _rootCap : _userCap; }

    const std::size_t _userCap;
    const std::size_t _rootCap;
    std::map<std::uint64_t, Kept> _ids;
    std::map<ino_t, std::set<std::uint64_t>> _byNamespace;
    std::map<uid_t, std::size_t> _byOwner;
    std::set<uid_t> _overCapTold;
    std::uint64_t _overCap = 0;
};

}  // namespace VlDriver
