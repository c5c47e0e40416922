#pragma once
// Program starts held inside execve, as a driver holds them: an exec permission mark of the
// test's own on one folder (its direct entries only, never a whole file system). A start of a
// program in that folder waits in the kernel until the test allows or denies it; every start
// still held when the gate goes is allowed, so no process is left waiting. Needs root.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace VL::Test {

class HeldStartGate {
public:
    explicit HeldStartGate(const std::filesystem::path& folder)
    {
        _fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
        if (_fd < 0) {
            problem = std::string("fanotify_init: ") + std::strerror(errno);
            return;
        }
        if (::fanotify_mark(_fd, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) != 0)
            problem = std::string("fanotify_mark: ") + std::strerror(errno);
    }
    ~HeldStartGate()
    {
        for (int held : _held) answer(held, FAN_ALLOW);
        if (_fd >= 0) ::close(_fd);
    }
    HeldStartGate(const HeldStartGate&) = delete;
    HeldStartGate& operator=(const HeldStartGate&) = delete;

    // Waits at most `timeout` for the held start of `pid`; true when it is held now. Starts of
    // other processes are allowed on the way.
    bool waitFor(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (_fd >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            alignas(fanotify_event_metadata) char buffer[4096];
            const ssize_t n = ::read(_fd, buffer, sizeof buffer);
            if (n <= 0) continue;
            bool found = false;
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t len = n; FAN_EVENT_OK(event, len); event = FAN_EVENT_NEXT(event, len)) {
                if (event->fd < 0) continue;
                if (event->pid == pid && !found) {
                    _held.push_back(event->fd);
                    found = true;
                } else {
                    answer(event->fd, FAN_ALLOW);
                }
            }
            if (found) return true;
        }
        return false;
    }

    // Answers every start held so far.
    void allowAll() { answerAll(FAN_ALLOW); }
    void denyAll() { answerAll(FAN_DENY); }

    std::string problem;

private:
    void answerAll(std::uint32_t verdict)
    {
        for (int held : _held) answer(held, verdict);
        _held.clear();
    }
    void answer(int eventFd, std::uint32_t verdict)
    {
        fanotify_response response{eventFd, verdict};
        (void)!::write(_fd, &response, sizeof response);
        ::close(eventFd);
    }

    int _fd = -1;
    std::vector<int> _held;
};

}  // namespace VL::Test
