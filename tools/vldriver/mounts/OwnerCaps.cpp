/*
 * Counts the slots each uid holds against its cap; give() belongs only after a take() that
 * returned true, or the count falls below what is really held.
 */
#include "OwnerCaps.h"

#include <string>

namespace VlDriver {

bool OwnerCaps::take(uid_t owner, bool& firstRefusal) {
    std::size_t& count = _counts[owner];
    firstRefusal = false;
    if (count >= capOf(owner)) {
        ++_refused[owner];
        firstRefusal = !_told[owner];
        _told[owner] = true;
        return false;
    }
    ++count;
    return true;
}

void OwnerCaps::give(uid_t owner) {
    const auto it = _counts.find(owner);
    if (it == _counts.end()) return;
    if (it->second > 0) --it->second;
    // A freed slot arms the notice again: with a cap of 2, the third take() sets firstRefusal, the
    // fourth does not, and the first refusal after a give() does.
    _told.erase(owner);
    if (it->second == 0) _counts.erase(it);
}

nlohmann::json OwnerCaps::stateJson() const {
    nlohmann::json counts = nlohmann::json::object();
    for (const auto& [owner, count] : _counts) counts[std::to_string(owner)] = count;
    nlohmann::json refused = nlohmann::json::object();
    for (const auto& [owner, count] : _refused) refused[std::to_string(owner)] = count;
    return {{"byOwner", counts}, {"refusedByOwner", refused}, {"rootCap", _rootCap}, {"userCap", _userCap}};
}

}  // namespace VlDriver
