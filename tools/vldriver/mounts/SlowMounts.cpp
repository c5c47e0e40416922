#include "SlowMounts.h"

#include <sys/sysmacros.h>

#include <algorithm>

#include "DriverLog.h"
#include "HeldAnswer.h"

namespace VlDriver {

SlowMounts::~SlowMounts() { stop(); }

namespace {

// A user or group id among the mount's options; 0 when it has none or it is no number.
unsigned idOf(const VL::Platform::MountEntry& mount, const char* name) {
    const auto text = mount.superOption(name);
    if (!text || text->empty() || text->size() > 10 || text->find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    const unsigned long value = std::stoul(*text);
    return value > 0xfffffffeul ? 0 : static_cast<unsigned>(value);
}

// The owner of a user's group whose user cannot be told: a user's cap, never root's.
constexpr uid_t UnknownUser = static_cast<uid_t>(-1);

}  // namespace

bool SlowMounts::mark(const VL::Platform::MountEntry& mount, std::string& error, MountSource source, Served served) {
    const bool user = served != Served::ByRoot;
    const bool ofOwner = served == Served::ByNamespaceOwner;
    // As whom a mark goes where root may not look; 0 never (root's mark was tried first).
    uid_t daemonUid = ofOwner ? source.owner : idOf(mount, "user_id");
    const gid_t daemonGid = ofOwner ? source.ownerGid : idOf(mount, "group_id");
    if (daemonUid == UnknownUser) daemonUid = 0;
    const uid_t owner = !user ? 0 : daemonUid == 0 ? UnknownUser : daemonUid;
    const std::string key = user ? (owner == UnknownUser ? std::string("user unknown") : "user " + std::to_string(owner))
                                 : "device " + std::to_string(major(mount.device)) + ":" +
                                       std::to_string(minor(mount.device));
    auto it = _groups.find(key);
    if (it == _groups.end()) {
        // Each group costs a fanotify group (of the few the kernel allows root) and two threads:
        // root's have a cap of their own, a user has one.
        bool first = false;
        if (!_caps.take(owner, first)) {
            error = owner == 0 ? std::to_string(MaxRootGroups) + " root-served file systems that may wait are held already"
                               : "user " + std::to_string(owner) + " has their group already";
            return false;
        }
        auto group = std::make_unique<SlowGroup>(user ? SlowGroup::Kind::UsersOwn : SlowGroup::Kind::RootServed,
                                                 key, _gate, _held);
        if (!group->start(error)) {
            _caps.give(owner);
            return false;
        }
        _owners[group.get()] = owner;
        it = _groups.emplace(key, std::move(group)).first;
    }
    it->second->mark(mount, std::move(source), daemonUid, daemonGid);
    return true;
}

std::vector<int> SlowMounts::fds() const {
    std::vector<int> fds;
    for (const auto& [key, group] : _groups) fds.push_back(group->wakeFd());
    return fds;
}

void SlowMounts::allow(const PermissionEvent& open) {
    open.handle->use([&](int fd) -> std::uint32_t {
        answerHeld(open.group, fd, false);
        return 0;
    });
}

std::vector<PermissionEvent> SlowMounts::take(SteadyTime now, std::chrono::milliseconds deadline) {
    std::vector<PermissionEvent> forService;
    for (const auto& [key, group] : _groups) {
        SlowGroup::Taken taken = group->take();
        for (auto& open : taken.opens) {
            if (open.checkId == 0) {
                forService.push_back(std::move(open));
                continue;
            }
            const CheckKey at{group.get(), open.checkId};
            _checking.emplace(at, Checking{std::move(open), now + deadline});
        }
        for (const auto& checked : taken.checked) {
            const auto it = _checking.find({group.get(), checked.checkId});
            if (it == _checking.end()) continue;  // allowed at its deadline already
            if (checked.module) {
                it->second.open.deadline = it->second.deadline;
                forService.push_back(std::move(it->second.open));
            } else {
                allow(it->second.open);
            }
            _checking.erase(it);
        }
    }
    return forService;
}

void SlowMounts::warnUnchecked(const SlowGroup& group, SteadyTime now) {
    const auto last = _warned.find(&group);
    if (last != _warned.end() && now - last->second < WarnEvery) return;
    _warned[&group] = now;
    const std::string answer = group.kind() == SlowGroup::Kind::UsersOwn ? "refused" : "allowed unjudged";
    DriverLog::warn("the file system of " + group.key() + " did not answer within the deadline whether an opened " +
                    "file is a module: " + answer + " (" + std::to_string(_unchecked[&group]) + " so far)");
}

void SlowMounts::expire(SteadyTime now) {
    for (auto it = _checking.begin(); it != _checking.end();) {
        if (it->second.deadline > now) {
            ++it;
            continue;
        }
        answerUnchecked(*it->first.first, it->second.open);
        ++_unchecked[it->first.first];
        warnUnchecked(*it->first.first, now);
        it = _checking.erase(it);
    }
}

void SlowMounts::answerUnchecked(const SlowGroup& group, const PermissionEvent& open) {
    // Only the user behind their own mounts can keep its check from ending: for them a late
    // check refuses the open, so stalling it never lets a library through unjudged.
    if (group.kind() == SlowGroup::Kind::UsersOwn) {
        open.handle->use([&](int fd) -> std::uint32_t {
            answerHeld(open.group, fd, true);
            return 0;
        });
        return;
    }
    allow(open);
}

std::optional<SteadyTime> SlowMounts::nextDeadline() const {
    std::optional<SteadyTime> soonest;
    for (const auto& [key, checking] : _checking) {
        if (!soonest || checking.deadline < *soonest) soonest = checking.deadline;
    }
    return soonest;
}

void SlowMounts::retire(const std::set<int>& live) {
    for (auto it = _groups.begin(); it != _groups.end();) {
        SlowGroup* group = it->second.get();
        if (group->keep(live)) {
            ++it;
            continue;
        }
        for (auto at = _checking.begin(); at != _checking.end();) {
            if (at->first.first != group) {
                ++at;
                continue;
            }
            answerUnchecked(*group, at->second.open);
            at = _checking.erase(at);
        }
        _warned.erase(group);
        _unchecked.erase(group);
        _caps.give(_owners[group]);
        _owners.erase(group);
        // Its threads end by themselves, or with the process where one still waits on the file
        // system. Once it is stopping nothing more is handed over; what was is allowed here.
        it->second->stop(std::chrono::milliseconds(0));
        for (const auto& open : it->second->take().opens) allow(open);
        it = _groups.erase(it);
    }
}

void SlowMounts::stop() {
    for (auto& [key, checking] : _checking) allow(checking.open);
    _checking.clear();
    // All at once: each group's threads get the same grace, not one after the other.
    for (auto& [key, group] : _groups) group->stop(std::chrono::milliseconds(0));
    const auto until = std::chrono::steady_clock::now() + StopGrace;
    for (auto& [key, group] : _groups) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (!group->stop(std::max(left, std::chrono::milliseconds(0)))) {
            DriverLog::warn("the threads of " + key + " still wait on their file system: they end with the process");
        }
    }
    _groups.clear();
}

nlohmann::json SlowMounts::stateJson() const {
    nlohmann::json groups = nlohmann::json::array();
    for (const auto& [key, group] : _groups) {
        nlohmann::json one = group->stateJson();
        const auto unchecked = _unchecked.find(group.get());
        one["allowedUnchecked"] = unchecked == _unchecked.end() ? 0 : unchecked->second;
        groups.push_back(std::move(one));
    }
    return {{"groups", groups}, {"checking", _checking.size()}, {"owners", _caps.stateJson()}};
}

}  // namespace VlDriver
