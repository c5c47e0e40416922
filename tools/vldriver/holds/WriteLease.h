#pragma once
// A read lease on the descriptor of a held program start: the kernel asks for the exec's
// permission before it denies writes to the file, so without it a writer could change the
// bytes between the service's read and the kernel's use. A writer that has the file open when
// the lease is asked for keeps it from being taken (the start is refused: such a file could not
// be executed anyway, ETXTBSY); one that opens it during the hold waits in its open, holding its
// write access, until the lease is released once the exec is done or its process gone
// (ExecLeases), so an allowed exec finds it open for writing and fails. A lease that is no
// longer held at the verdict was broken past the kernel's lease-break-time: its start is
// refused, whatever that time is.
// The lease's break notice is no signal to the driver (its owner is cleared; a stray one finds
// a handler that does nothing).
namespace VlDriver {

enum class Lease {
    Taken,
    Writer,       // the file is open for writing now
    Unavailable,  // not a regular file, a file system without leases: the start goes on as before
};

Lease takeReadLease(int fd);
// Whether the lease taken on `fd` still holds, unbroken.
bool leaseHolds(int fd);
void releaseLease(int fd);

}  // namespace VlDriver
