#include "WriteLease.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <mutex>

namespace VlDriver {

namespace {

void ignoreBreakNotices() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A handler, not SIG_IGN: what the driver starts gets the default disposition back.
        struct sigaction action {};
        action.sa_handler = [](int) {};
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGIO, &action, nullptr);
    });
}

}  // namespace

Lease takeReadLease(int fd) {
    ignoreBreakNotices();
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return errno == EAGAIN ? Lease::Writer : Lease::Unavailable;
    // Taking it made the driver the owner of the break notice: nobody is.
    ::fcntl(fd, F_SETOWN, 0);
    return Lease::Taken;
}

bool leaseHolds(int fd) {
    // A lease being broken shows as the type it is broken to.
    return ::fcntl(fd, F_GETLEASE) == F_RDLCK;
}

void releaseLease(int fd) { ::fcntl(fd, F_SETLEASE, F_UNLCK); }

}  // namespace VlDriver
