/*
 * Decides which marked mounts enter the gate's table and keeps the ids, the counts by owner and
 * the sets by namespace in step, so that forgetting a namespace gives back the room its marks
 * took.
 */
#include "GateMarks.h"

#include <string>

namespace VlDriver {

GateMarks::Take GateMarks::take(std::uint64_t id, uid_t owner, ino_t ns, bool& firstOverCap) {
    firstOverCap = false;
    if (_ids.count(id) != 0) return Take::Known;
    auto& count = _byOwner[owner];
    if (count >= capOf(owner)) {
        ++_overCap;
        // With a cap of 2, an owner's third and fourth ids are both OverCap, but insert() adds the
        // owner only at the third, so the caller warns once. Neither id is kept, so a later take()
        // may still add it.
        firstOverCap = _overCapTold.insert(owner).second;
        return Take::OverCap;
    }
    ++count;
    _ids.emplace(id, Kept{owner, ns});
    _byNamespace[ns].insert(id);
    return Take::Add;
}

std::vector<std::uint64_t> GateMarks::forget(ino_t ns) {
    std::vector<std::uint64_t> gone;
    const auto space = _byNamespace.find(ns);
    if (space == _byNamespace.end()) return gone;
    for (std::uint64_t id : space->second) {
        const auto it = _ids.find(id);
        if (it == _ids.end()) continue;
        auto count = _byOwner.find(it->second.owner);
        if (count != _byOwner.end() && --count->second == 0) _byOwner.erase(count);
        // Room came free, so the owner's next overrun is reported anew.
        _overCapTold.erase(it->second.owner);
        _ids.erase(it);
        gone.push_back(id);
    }
    _byNamespace.erase(space);
    return gone;
}

nlohmann::json GateMarks::stateJson() const {
    nlohmann::json byOwner = nlohmann::json::object();
    for (const auto& [owner, count] : _byOwner) byOwner[std::to_string(owner)] = count;
    return {{"marks", _ids.size()}, {"byOwner", byOwner}, {"overCap", _overCap}, {"userCap", _userCap}, {"rootCap", _rootCap}};
}

}  // namespace VlDriver
