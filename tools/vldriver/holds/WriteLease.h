#pragma once
// A read lease on the descriptor of a held program start: the kernel asks for the exec's
// permission before it denies writes to the file, so without it a writer could change the
// bytes between the service's read and the kernel's use. A writer that has the file open when
// the lease is asked for keeps it from being taken (the start is refused: such a file could not
// be executed anyway, ETXTBSY); one that opens it during the hold waits in its open, holding its
// write access, while the kernel tells the lease's break to the listening thread (LeaseBreaks):
// the guard of an allowed start ends its process then and lets the writer in (ExecLeases), long
// before the kernel's lease-break time would. A lease that is no longer held at the verdict was
// broken: its start is refused.
#include <sys/types.h>

namespace VlDriver {

enum class Lease {
    Taken,
    Writer,       // the file is open for writing now, or a writer broke the lease at once
    Unavailable,  // not a regular file, a file system without leases, nobody to tell a break: the
                  // start goes on as before (its stamp decides)
};

Lease takeReadLease(int fd);
// Whether the lease taken on `fd` still holds, unbroken.
bool leaseHolds(int fd);
void releaseLease(int fd);

// The thread that leases taken from now on tell their break to (LeaseBreaks); 0: nobody.
void sendBreakNoticesTo(pid_t tid);
// Nobody any more, if `tid` is the one (a later listener keeps its place).
void stopBreakNoticesTo(pid_t tid);

}  // namespace VlDriver
