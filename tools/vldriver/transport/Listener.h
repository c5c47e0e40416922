#pragma once
// A listening Unix socket of the driver (device or control). A socket that another running
// driver serves is never taken over; a stale one (nobody accepts on it) is replaced. When
// accept keeps failing (out of descriptors) the listener pauses, doubling the pause up to a
// second, instead of being polled in a spin; the cause is logged once per episode.
#include <chrono>
#include <optional>
#include <string>

#include <sys/types.h>

#include "Fd.h"
#include "PendingEvent.h"

namespace VlDriver {

class Listener {
public:
    ~Listener();

    // False with `error`; mode 0600, in a folder owned by root and writable by nobody else.
    bool open(const std::string& path, std::string& error);
    int fd() const { return _fd.get(); }

    // Whether to poll it now, and when a pause ends.
    bool paused(SteadyTime now) const { return _pausedUntil && now < *_pausedUntil; }
    std::optional<SteadyTime> resumeAt() const { return _pausedUntil; }

    // One new connection, or an invalid Fd (nothing waiting, or the failure paused it).
    Fd accept(SteadyTime now);

private:
    Fd _fd;
    std::string _path;
    ino_t _inode = 0;
    std::optional<SteadyTime> _pausedUntil;
    std::chrono::milliseconds _pause{0};
};

// "Too many open files (EMFILE)": the text and the name of an errno value.
std::string describeErrno(int error);

}  // namespace VlDriver
