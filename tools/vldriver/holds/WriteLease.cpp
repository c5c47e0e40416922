#include "WriteLease.h"

#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace VlDriver {

namespace {

std::atomic<pid_t> listener{0};

void ignoreStrayNotices() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Taking a lease makes the driver's process its owner until the listener is: a break
        // meanwhile reaches any thread. A handler, not SIG_IGN: what the driver starts gets the
        // default disposition back.
        struct sigaction action {};
        action.sa_handler = [](int) {};
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGIO, &action, nullptr);
    });
}

}  // namespace

Lease takeReadLease(int fd) {
    const pid_t to = listener.load();
    if (to == 0) return Lease::Unavailable;
    ignoreStrayNotices();
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return errno == EAGAIN ? Lease::Writer : Lease::Unavailable;
    const f_owner_ex owner{F_OWNER_TID, to};
    if (::fcntl(fd, F_SETOWN_EX, &owner) != 0) {
        releaseLease(fd);
        return Lease::Unavailable;
    }
    // Broken before its notice went to the listener: nobody heard it.
    if (!leaseHolds(fd)) {
        releaseLease(fd);
        return Lease::Writer;
    }
    return Lease::Taken;
}

bool leaseHolds(int fd) {
    // A lease being broken shows as the type it is broken to.
    return ::fcntl(fd, F_GETLEASE) == F_RDLCK;
}

void releaseLease(int fd) { ::fcntl(fd, F_SETLEASE, F_UNLCK); }

void sendBreakNoticesTo(pid_t tid) { listener.store(tid); }

void stopBreakNoticesTo(pid_t tid) {
    pid_t expected = tid;
    listener.compare_exchange_strong(expected, 0);
}

}  // namespace VlDriver
