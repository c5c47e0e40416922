/*
 * Runs each user's stamp checks in order on a detached thread, which holds its own pointer to the
 * shared queues and counter.
 */
#include "StampLanes.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "DriverLog.h"

namespace VlDriver {

void StampLanes::post(std::uint32_t uid, Check check) {
    std::lock_guard lock(_shared->mutex);
    auto [queue, fresh] = _shared->queues.try_emplace(uid);
    queue->second.push_back(std::move(check));
    // An entry already there means its lane has yet to find the queue empty, so that lane takes
    // this check too.
    if (fresh) std::thread(lane, _shared, uid).detach();
}

void StampLanes::lane(std::shared_ptr<Shared> shared, std::uint32_t uid) {
    for (;;) {
        Check check;
        {
            std::lock_guard lock(shared->mutex);
            auto queue = shared->queues.find(uid);
            if (queue->second.empty()) {
                // Erased under the same lock that saw it empty, so a later post() starts a new
                // lane.
                shared->queues.erase(queue);
                return;
            }
            check = std::move(queue->second.front());
            queue->second.pop_front();
        }
        run(*shared, check);
    }
}

void StampLanes::run(Shared& shared, Check& check) {
    // Stays true if the callback is not run, so that ends the process just as a failed stamp does.
    bool moved = true;
    check.file->use([&](int fd) -> std::uint32_t {
        const auto now = FileStamp::of(fd);
        moved = !now || !(*now == check.handed);
        return 0;
    });
    if (!moved) return;
    ++shared.ended;
    ::syscall(SYS_pidfd_send_signal, check.pidfd.get(), SIGKILL, nullptr, 0);
    DriverLog::warn("process " + std::to_string(check.pid) +
                    " is ended: its file changed between the verdict and its exec (no lease could be had)");
}

}  // namespace VlDriver
