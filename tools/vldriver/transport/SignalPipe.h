#pragma once
// SIGTERM and SIGINT from root (or the kernel: a terminal's interrupt) end the driver whatever
// it is doing: the handler records the signal and wakes the poll loop through a pipe. One that
// another user sent is dropped: nobody but root ends the driver (and no copy of the driver ever
// runs as a user: OwnerMark). The signals are not blocked, so a system call that waits returns
// with EINTR instead of holding the signal back.
#include "Fd.h"

namespace VlDriver {

class SignalPipe {
public:
    // False when the pipe or the handlers cannot be set up.
    bool install();
    // The end the poll loop watches.
    int fd() const { return _read.get(); }
    // Whether a termination signal came.
    static bool raised();
    void drain();

private:
    Fd _read;
    Fd _write;
};

}  // namespace VlDriver
