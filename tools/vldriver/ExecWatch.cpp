/*
 * Turns the kernel's exec permission events into queued entries and writes the verdicts back.
 * onReadable drains the group, has follow report a new process first, then queues the execution
 * with a responder that answers the kernel later. onProcessEnd reports the exit once a followed
 * pidfd becomes readable. The _seen set and the _processes map must change together, or a process
 * would be reported twice or not at all.
 */
#include "ExecWatch.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "FdTarget.h"
#include "NtImagePath.h"
#include "ProcessFacts.h"

namespace VlDriver {

namespace {

// The kernel finds the held start by the event's descriptor number, so that descriptor must still
// be open here.
void respond(int fanotify, int eventFd, bool block) {
    fanotify_response response{};
    response.fd = eventFd;
    response.response = block ? FAN_DENY : FAN_ALLOW;
    if (::write(fanotify, &response, sizeof response) != sizeof response) {
        std::cerr << "vldriver: WARN fanotify response failed: " << std::strerror(errno) << "\n";
    }
}

std::uint32_t parentOf(std::uint32_t pid) {
    std::uint32_t parent = 0;
    std::uint64_t startTime = 0;
    readProcessStat(pid, parent, startTime);
    return parent;
}

}  // namespace

ExecWatch::~ExecWatch() {
    for (auto& [fd, followed] : _processes) ::close(fd);
    // Closing the group lets the kernel allow whatever is still held.
    if (_fanotify >= 0) ::close(_fanotify);
}

bool ExecWatch::start(const std::vector<std::string>& folders, bool allowAll, std::string& error) {
    // Without folders there is no group: active() stays false and the start still succeeds.
    if (folders.empty()) return true;
    _allowAll = allowAll;
    // Permission events need the content class. Non-blocking mode lets onReadable read until
    // nothing is left without stalling the loop.
    _fanotify = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                              O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    if (_fanotify < 0) {
        error = std::string("fanotify_init: ") + std::strerror(errno);
        return false;
    }
    for (const auto& folder : folders) {
        if (fanotify_mark(_fanotify, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM | FAN_EVENT_ON_CHILD,
                          AT_FDCWD, folder.c_str()) != 0) {
            error = "fanotify_mark " + folder + ": " + std::strerror(errno);
            ::close(_fanotify);
            // Makes active() false and keeps the destructor from closing the same number again.
            _fanotify = -1;
            return false;
        }
    }
    return true;
}

void ExecWatch::follow(std::uint32_t pid, std::uint32_t parent, DriverState& state) {
    // Only the first start of a process gets a create entry; a later exec by the same pid stops
    // here.
    if (!_seen.insert(pid).second) return;
    state.queue(PendingEvent::process(VL::DriverAdapter::REQUEST_PROCESS_CREATE, pid, parent));
    // A pidfd becomes readable when its process ends, which is how the poll loop learns of the
    // exit.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0) {
        // Gone already: its end is reported at once, and its id may be seen anew.
        _seen.erase(pid);
        state.queue(PendingEvent::process(VL::DriverAdapter::REQUEST_PROCESS_EXIT, pid, parent));
        return;
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    _processes[pidfd] = Followed{pid, parent};
}

void ExecWatch::onReadable(DriverState& state, const VL::Platform::DriveMap& drives) {
    alignas(fanotify_event_metadata) char buffer[8192];
    for (;;) {
        const ssize_t length = ::read(_fanotify, buffer, sizeof buffer);
        if (length <= 0) return;  // EAGAIN: drained
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        ssize_t left = length;
        for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            if (event->vers != FANOTIFY_METADATA_VERSION) continue;
            // An overflow record carries no descriptor, so it must be recognised before the check
            // below skips it.
            if ((event->mask & FAN_Q_OVERFLOW) != 0) {
                if (state.sessionOpen()) {
                    state.queue(PendingEvent::notice(VL::DriverAdapter::REQUEST_EVENTS_LOST, 1));
                }
                continue;
            }
            if (event->fd < 0) continue;
            const int eventFd = event->fd;
            const auto pid = static_cast<std::uint32_t>(event->pid);
            // The driver's own starts must pass as well, since it would be waiting for an answer
            // that only its own loop can give.
            if (_allowAll || !state.sessionOpen() || event->pid == ::getpid()) {
                // Nobody to ask: the start goes on.
                respond(_fanotify, eventFd, false);
                ::close(eventFd);
                continue;
            }
            follow(pid, parentOf(pid), state);
            const NtImagePath nt = toNtImagePath(drives, fdTarget(eventFd), eventFd);
            PendingEvent exec;
            exec.entry.requestType = VL::DriverAdapter::REQUEST_EXECUTE;
            exec.entry.processId = pid;
            // In an execution entry this field carries a running number, 1 for the first, which
            // tells apart several starts of one process.
            exec.entry.parentProcessId = ++_sequence;
            exec.entry.path = nt.path;
            exec.entry.deviceNameLength = nt.deviceNameLength;
            exec.entry.isRemote = nt.isRemote ? 1 : 0;
            exec.image = VL::Platform::SharedHandle::adopt(eventFd);
            const int group = _fanotify;
            // The responder shares the image handle, so the descriptor outlives this loop and is
            // closed only after the verdict is written.
            auto image = exec.image;
            exec.responder = [group, image](bool block) {
                image->use([&](int fd) -> std::uint32_t {
                    respond(group, fd, block);
                    return 0;
                });
                image->close();
            };
            exec.deadline = std::chrono::steady_clock::now() + state.deadline();
            state.queue(std::move(exec));
        }
    }
}

std::vector<int> ExecWatch::processFds() const {
    std::vector<int> fds;
    for (const auto& [fd, followed] : _processes) fds.push_back(fd);
    return fds;
}

void ExecWatch::onProcessEnd(int pidfd, DriverState& state) {
    auto it = _processes.find(pidfd);
    if (it == _processes.end()) return;
    // Copied, because the erase below destroys the entry.
    const Followed followed = it->second;
    _processes.erase(it);
    ::close(pidfd);
    // The kernel may give this pid to a new process, which must then count as unseen. This is done
    // even without a session, when no exit entry is queued.
    _seen.erase(followed.pid);
    if (!state.sessionOpen()) return;
    state.queue(PendingEvent::process(VL::DriverAdapter::REQUEST_PROCESS_EXIT, followed.pid,
                                      followed.parent));
}

}  // namespace VlDriver
