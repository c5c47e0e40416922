/*
 * Reads one fanotify group's permission events on its own thread and either answers each at once
 * or queues it for the poll loop. handle() takes the driver's own opens first, then its mark
 * program, then program starts, and last the opens that may load a module. Starts and module opens
 * that need a verdict go through handOver() into _ready, which take() empties under the same
 * mutex. Whoever takes an event owes its answer, since the opening process waits until then.
 */
#include "PermissionReader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>

#include "HeldAnswer.h"
#include "DriverLog.h"
#include "Listener.h"
#include "WriteLease.h"
#include "OwnerMark.h"
#include "Platform/File/ExecutableImage.h"

namespace VlDriver {

namespace {


}  // namespace

PermissionReader::~PermissionReader() { stop(); }

bool PermissionReader::start(int group, std::string& error) {
    _group = group;
    _stop = VL::Platform::WakeFd::make();
    _wake = VL::Platform::WakeFd::make();
    if (!_stop.valid() || !_wake.valid()) {
        error = "eventfd: " + describeErrno(errno);
        return false;
    }
    _thread = std::thread([this] { loop(); });
    return true;
}

void PermissionReader::stop() {
    if (!_thread.joinable()) return;
    _stop.signal();
    _thread.join();
    // The thread is joined by now, so nothing more is queued; what nobody took is allowed, or its
    // processes would stay held.
    for (auto& open : take()) answerHeld(open.group, open.fd.get(), false);
}

std::vector<PermissionEvent> PermissionReader::take() {
    std::lock_guard lock(_mutex);
    // Drained under the lock that handOver() signals in, so an event queued afterwards makes the
    // descriptor readable again.
    if (_wake.valid()) _wake.drain();
    return std::exchange(_ready, {});
}

PermissionReader::Counts PermissionReader::counts() const {
    return Counts{_events.load(), _atOnce.load(), _ignoreMarks.load(), _handedOver.load()};
}

void PermissionReader::loop() {
    alignas(fanotify_event_metadata) char buffer[16384];
    pollfd fds[2] = {{_group, POLLIN, 0}, {_stop.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if ((fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        for (;;) {
            const ssize_t length = ::read(_group, buffer, sizeof buffer);
            if (length <= 0) break;  // EAGAIN: drained
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            ssize_t left = length;
            for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                // A queue overflow event comes with a negative descriptor: there is nothing to
                // answer or close.
                if (event->vers != FANOTIFY_METADATA_VERSION || event->fd < 0) continue;
                handle(*event);
            }
        }
    }
}

void PermissionReader::atOnce(int fd) {
    answerHeld(_group, fd, false);
    ++_atOnce;
}

void PermissionReader::handle(const fanotify_event_metadata& event) {
    ++_events;
    // Closes the descriptor on every return unless it was moved into the event, so an answer given
    // here has to be written before returning.
    Fd fd(event.fd);
    const auto pid = static_cast<std::uint32_t>(event.pid);
    PermissionEvent open;
    open.group = _group;
    open.pid = pid;
    open.exec = (event.mask & FAN_OPEN_EXEC_PERM) != 0;
    // The driver's own opens wait on this very thread's answer: never anything else.
    if (event.pid == ::getpid() || ::fstat(fd.get(), &open.info) != 0) {
        atOnce(fd.get());
        return;
    }
    // The driver's own mark program: its start and its loader's opens are the driver's.
    if (isMarkProgram(pid)) {
        if (open.exec) _held.record(pid, open.info.st_dev, open.info.st_ino);
        atOnce(fd.get());
        return;
    }
    if (open.exec) {
        // Recorded before any answer: once allowed, the exec may complete and be looked up in
        // _held at once.
        _held.record(pid, open.info.st_dev, open.info.st_ino);
        open.pass = ExecPass{_execOpens, pid, open.info.st_dev, open.info.st_ino};
        if (_gate.allowAll() || !_gate.sessionOpen()) {
            atOnce(fd.get());
            return;
        }
        // Before anyone reads it: what the service reads is what runs.
        const Lease lease = takeReadLease(fd.get());
        // A writer could still change the file after the verdict on it, so the start is denied
        // without asking the service.
        if (lease == Lease::Writer) {
            answerHeld(_group, fd.get(), true);
            DriverLog::note("the start of process " + std::to_string(pid) + " is refused: its file is open for writing");
            return;
        }
        open.leased = lease == Lease::Taken;
        open.fd = std::move(fd);
        handOver(std::move(open));
        return;
    }
    // Folders and devices are no modules, and an open that belongs to an allowed start was judged
    // with that start.
    if (!S_ISREG(open.info.st_mode) || _execOpens->follows(pid, open.info.st_dev, open.info.st_ino)) {
        atOnce(fd.get());
        return;
    }
    // Looked at before the session test, so files that are no loadable ELF earn their ignore marks
    // even while no session is open.
    if (!VL::Platform::isLoadableElf(fd.get())) {
        // Its content decides, and only root can change that: the kernel may answer for it.
        if (onlyRootChanges(open.info) && ignoreOpensOf(_group, fd.get())) ++_ignoreMarks;
        atOnce(fd.get());
        return;
    }
    // isAgentOwn() comes last because it takes the gate's lock and may read /proc; here that is
    // done only for loadable files during a session.
    if (_gate.allowAll() || !_gate.sessionOpen() || _gate.isAgentOwn(pid)) {
        atOnce(fd.get());
        return;
    }
    open.fd = std::move(fd);
    handOver(std::move(open));
}

void PermissionReader::handOver(PermissionEvent open) {
    ++_handedOver;
    std::lock_guard lock(_mutex);
    _ready.push_back(std::move(open));
    _wake.signal();
}

}  // namespace VlDriver
