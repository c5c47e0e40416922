/*
 * Runs a thread that waits on two descriptors, a signalfd for SIGIO and an eventfd for the end.
 * The constructor waits until the thread has registered its tid for break notices or given up. The
 * destructor signals the eventfd and joins, so onBreak is never called after it and whatever
 * onBreak uses must live until then.
 */
#include "LeaseBreaks.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "DriverLog.h"
#include "WriteLease.h"

namespace VlDriver {

LeaseBreaks::LeaseBreaks(std::function<void()> onBreak) : _stop(::eventfd(0, EFD_CLOEXEC)) {
    std::promise<void> ready;
    auto started = ready.get_future();
    _thread = std::thread([this, onBreak = std::move(onBreak), ready = std::move(ready)]() mutable {
        sigset_t set;
        sigemptyset(&set);
        // Blocked before the tid is registered: the default action of an unblocked SIGIO ends the
        // whole process.
        sigaddset(&set, SIGIO);
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        Fd notices(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
        const bool listening = notices.valid() && _stop.valid();
        const pid_t tid = ::gettid();
        if (listening) {
            sendBreakNoticesTo(tid);
        } else {
            DriverLog::warn("no thread hears the breaks of write leases: starts are guarded by their file's stamp");
        }
        // Set after the registration, so a lease taken once the constructor returned finds its
        // listener in place.
        ready.set_value();
        if (!listening) return;
        for (;;) {
            pollfd fds[2] = {{notices.get(), POLLIN, 0}, {_stop.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (fds[1].revents != 0) break;
            // An interrupted poll also lands here, as fds is built anew each round with revents 0.
            if (fds[0].revents == 0) continue;
            // Read to the end first: a break after this read sends another notice.
            signalfd_siginfo info{};
            while (::read(notices.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
            onBreak();
        }
        stopBreakNoticesTo(tid);
    });
    started.wait();
}

LeaseBreaks::~LeaseBreaks() {
    if (_stop.valid()) {
        const std::uint64_t one = 1;
        (void)!::write(_stop.get(), &one, sizeof one);
    }
    if (_thread.joinable()) _thread.join();
}

}  // namespace VlDriver
