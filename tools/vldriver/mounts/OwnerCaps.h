#pragma once
// A count per owner (a uid) against a cap: root's objects have a cap of their own and users'
// a cap each, so a user who reaches theirs costs nobody else anything. Reaching it is told once
// per owner until the owner is back under the cap.
#include <sys/types.h>

#include <cstddef>
#include <map>

#include <nlohmann/json.hpp>

namespace VlDriver {

class OwnerCaps {
public:
    OwnerCaps(std::size_t rootCap, std::size_t userCap) : _rootCap(rootCap), _userCap(userCap) {}

    // Counts one more for `owner`; false when its cap is reached (then `firstRefusal` says
    // whether this is the first refusal since it was last under it: the one to log).
    bool take(uid_t owner, bool& firstRefusal);
    void give(uid_t owner);
    std::size_t capOf(uid_t owner) const { return owner == 0 ? _rootCap : _userCap; }
    // {"uid": count} and the refusals by owner.
    nlohmann::json stateJson() const;

private:
    std::size_t _rootCap;
    std::size_t _userCap;
    std::map<uid_t, std::size_t> _counts;
    std::map<uid_t, std::uint64_t> _refused;  // in all
    std::map<uid_t, bool> _told;             // refused since last under the cap
};

}  // namespace VlDriver
