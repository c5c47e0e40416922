/*
 * Kills a refused process first and records when, so the gathering can run later on its user's
 * lane.
 */
#include "LateEnds.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "DriverLog.h"

namespace VlDriver {

void LateEnds::refuse(uid_t user, const RefusedStart& refused, Fd pidfd) {
    if (pidfd.valid()) ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    RefusedStart start = refused;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // end() gets no pidfd and takes this time as the cut-off for processes beside the refused one.
    start.killedNs = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
    ++_ended;
    // end() also counts the refused process, already added above: a result of 4 adds 3.
    if (_lanes.post(user, [this, start] { _ended += LateEnd::end(_tree, start, -1) - 1; })) return;
    ++_alone;
    std::lock_guard lock(_toldMutex);
    if (!_told.insert(user).second) return;
    DriverLog::warn("user " + std::to_string(user) +
                    " has too many refused late starts whose processes are being gathered: a further one is ended alone");
}

}  // namespace VlDriver
