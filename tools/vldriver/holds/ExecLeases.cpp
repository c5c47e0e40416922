#include "ExecLeases.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "DriverLog.h"
#include "LateEnd.h"
#include "ProcessFacts.h"
#include "WriteLease.h"
#include "Platform/Process/ProcessCredentials.h"

namespace VlDriver {

namespace {

std::uint64_t monotonicNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void unlease(const VL::Platform::SharedHandlePtr& event) {
    event->use([](int fd) -> std::uint32_t {
        releaseLease(fd);
        return 0;
    });
}

}  // namespace

ExecLeases::~ExecLeases() {
    std::lock_guard lock(_mutex);
    for (auto& [fd, guard] : _guards) {
        if (guard.leased) unlease(guard.event);
    }
}

ExecLeases::Kept ExecLeases::keep(std::uint32_t pid, VL::Platform::SharedHandlePtr event, bool leased,
                                  std::optional<FileStamp> atHold, bool slow) {
    // Taken before the allow: an exec reported later than this is one that completed after it.
    const std::uint64_t since = monotonicNs();
    // The held process cannot end its start meanwhile, so this pidfd is that process's.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    const auto credentials = VL::Platform::readProcessCredentials(static_cast<pid_t>(pid));
    std::uint32_t parent = 0;
    std::uint64_t startTime = 0;
    if (!pidfd.valid() || !credentials || !readProcessStat(pid, parent, startTime)) return Kept::Gone;
    // Counted by the real uid: a set-id program's start is its user's.
    const auto uid = static_cast<std::uint32_t>(credentials->realUid);
    std::lock_guard lock(_mutex);
    // Looked at under the lock: a break from now on is heard once the guard is in.
    if (leased && !leaseHolds(event->value())) {
        ++_ended;
        ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
        DriverLog::warn("process " + std::to_string(pid) + " is ended: a writer broke its file's lease at its verdict");
        return Kept::Gone;
    }
    std::size_t& mine = _perUid[uid];
    if (mine >= _perUser) {
        ++_refused;
        if (_overCapLogged.insert(uid).second) {
            DriverLog::warn("user " + std::to_string(uid) + " holds " + std::to_string(mine) +
                            " starts whose exec is not done: their next starts are refused");
        }
        return Kept::OverCap;
    }
    ++mine;
    const int key = pidfd.get();
    _guards.emplace(key, Guard{std::move(event), std::move(pidfd), pid, uid, since, startTime, leased, atHold, slow});
    return Kept::Guarded;
}

void ExecLeases::useEnds(LateEnds& ends) {
    std::lock_guard lock(_mutex);
    _ends = &ends;
}

void ExecLeases::onBreaks() {
    std::lock_guard lock(_mutex);
    for (auto& [key, guard] : _guards) {
        if (!guard.leased || guard.ended) continue;
        bool broken = true;
        guard.event->use([&](int fd) -> std::uint32_t {
            broken = !leaseHolds(fd);
            return 0;
        });
        if (!broken) continue;
        // Its exec is not done: it has not denied writes, and the writer waits in its open.
        guard.ended = true;
        ++_ended;
        ::syscall(SYS_pidfd_send_signal, guard.pidfd.get(), SIGKILL, nullptr, 0);
        unlease(guard.event);
        DriverLog::warn("process " + std::to_string(guard.pid) +
                        " is ended: a writer broke its file's lease before the kernel denied writes to it");
    }
}

void ExecLeases::release(Guard& guard, bool done) {
    if (guard.ended) return;
    ++_released;
    if (guard.slow) {
        // Its attributes may wait on a server: read on the user's lane, never here.
        if (done && guard.atHold) {
            _lanes.post(guard.uid, StampLanes::Check{guard.event, *guard.atHold, std::move(guard.pidfd), guard.pid});
        }
        return;
    }
    bool moved = false;
    guard.event->use([&](int fd) -> std::uint32_t {
        if (done && (!guard.leased || !leaseHolds(fd))) {
            // No lease, or one the kernel broke for a writer: the file's stamp tells.
            const auto now = FileStamp::of(fd);
            moved = !now || !guard.atHold || !(*now == *guard.atHold);
        }
        if (guard.leased) releaseLease(fd);
        return 0;
    });
    if (!moved) return;
    ++_ended;
    // Its new image ran a little: what it forked meanwhile goes with it.
    if (_ends) {
        // Killed here; what it made is gathered on its user's lane. The guard keeps its pidfd.
        _ends->refuse(guard.uid, RefusedStart::of(guard.pid, guard.startTime),
                      Fd(::fcntl(guard.pidfd.get(), F_DUPFD_CLOEXEC, 0)));
    } else {
        ::syscall(SYS_pidfd_send_signal, guard.pidfd.get(), SIGKILL, nullptr, 0);
    }
    DriverLog::warn("process " + std::to_string(guard.pid) +
                    " is ended: its file changed between the verdict and the kernel's denial of writes");
}

void ExecLeases::erase(std::map<int, Guard>::iterator it) {
    const std::uint32_t uid = it->second.uid;
    _guards.erase(it);
    std::size_t left = 0;
    if (auto count = _perUid.find(uid); count != _perUid.end()) {
        left = --count->second;
        if (left == 0) _perUid.erase(count);
    }
    // Logged again only after a spell well under the cap.
    if (left < _perUser / 2) _overCapLogged.erase(uid);
}

void ExecLeases::onExec(std::uint32_t pid, std::uint64_t atNs) {
    std::lock_guard lock(_mutex);
    for (auto it = _guards.begin(); it != _guards.end();) {
        Guard& guard = it->second;
        if (guard.pid != pid || atNs <= guard.sinceNs) {
            ++it;
            continue;
        }
        release(guard, true);
        const auto next = std::next(it);
        erase(it);
        it = next;
    }
}

std::vector<int> ExecLeases::fds() const {
    std::lock_guard lock(_mutex);
    std::vector<int> fds;
    fds.reserve(_guards.size());
    for (const auto& [fd, guard] : _guards) fds.push_back(fd);
    return fds;
}

bool ExecLeases::onEnd(int pidfd) {
    std::lock_guard lock(_mutex);
    const auto it = _guards.find(pidfd);
    if (it == _guards.end()) return false;
    release(it->second, false);
    erase(it);
    return true;
}

ExecLeases::Counts ExecLeases::counts() const {
    std::lock_guard lock(_mutex);
    return Counts{_guards.size(), _released, _ended + _lanes.ended(), _refused};
}

}  // namespace VlDriver
