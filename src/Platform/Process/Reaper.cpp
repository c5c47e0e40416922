/*
 * Collects the exit status of ended children so that they do not stay behind as zombies. reapChild
 * takes the status of one child through its pidfd, waiting or not as asked. reapWhenDone gives a
 * child that nobody will wait for to a background thread, which polls the pidfds and reaps those
 * that have ended. Callers and thread share the list of children under a mutex, and an eventfd
 * wakes the thread when the list grows.
 */
#include "Platform/Process/ChildWait.h"
#include "Platform/Process/StartProcess.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#ifndef P_PIDFD
#define P_PIDFD static_cast<idtype_t>(3)
#endif

namespace VL::Platform {

std::optional<int> reapChild(int pidfd, bool block)
{
    siginfo_t info{};
    for (;;) {
        // With WNOHANG and no ended child waitid also returns 0, and a zero si_pid is the only
        // sign of it, so the field is cleared before each call.
        info.si_pid = 0;
        const int rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | (block ? 0 : WNOHANG));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || info.si_pid == 0) return std::nullopt;
        break;
    }
    // Rebuilds the status word waitpid would give, so WIFEXITED and the like work on it: exit code
    // 3 becomes 0x300, death by SIGKILL becomes 9, and a core dump adds 0x80.
    switch (info.si_code) {
    case CLD_EXITED: return (info.si_status & 0xff) << 8;
    case CLD_KILLED: return info.si_status & 0x7f;
    case CLD_DUMPED: return (info.si_status & 0x7f) | 0x80;
    default: return info.si_status;
    }
}

namespace {

// One thread for the whole process, started on first use. It is never stopped and its state
// is never destroyed, so a process that exits while children are still handed over has no
// destruction-order trouble; the thread dies with the process.
class Reaper {
public:
    static Reaper& instance()
    {
        static Reaper* reaper = new Reaper();   // deliberately never deleted
        return *reaper;
    }

    void add(std::shared_ptr<ProcessHandle> child)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _children.push_back(std::move(child));
        }
        const std::uint64_t one = 1;
        (void)!::write(_wake, &one, sizeof one);
    }

private:
    Reaper() : _wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        constexpr int kSliceMs = 1000;
        for (;;) {
            std::vector<std::shared_ptr<ProcessHandle>> watched;
            {
                std::lock_guard<std::mutex> lock(_mutex);
                // Working on a copy leaves the mutex free during poll, and the copied pointers
                // keep the pidfds open while they are polled.
                watched = _children;
            }
            std::vector<pollfd> fds;
            fds.push_back({_wake, POLLIN, 0});
            for (const auto& c : watched) fds.push_back({c->pollFd(), POLLIN, 0});
            const int r = ::poll(fds.data(), fds.size(), kSliceMs);
            if (r <= 0) continue;
            if (fds[0].revents) {
                std::uint64_t count = 0;
                (void)!::read(_wake, &count, sizeof count);
            }
            std::vector<const ProcessHandle*> ended;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                reapChild(fds[i].fd, false);
                ended.push_back(watched[i - 1].get());
            }
            if (ended.empty()) continue;
            std::lock_guard<std::mutex> lock(_mutex);
            // Matched by pointer and not by position, as add() may have changed the list since the
            // copy.
            std::erase_if(_children, [&](const std::shared_ptr<ProcessHandle>& c) {
                for (const auto* e : ended)
                    if (c.get() == e) return true;
                return false;
            });
        }
    }

    std::mutex _mutex;
    std::vector<std::shared_ptr<ProcessHandle>> _children;
    int _wake;
};

}  // namespace

void reapWhenDone(std::shared_ptr<ProcessHandle> child)
{
    if (!child) return;
    Reaper::instance().add(std::move(child));
}

}  // namespace VL::Platform
