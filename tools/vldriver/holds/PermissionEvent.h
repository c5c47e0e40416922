#pragma once
// One open that a fanotify permission group holds, on its way from the group's reader to the
// poll loop, which queues it for the service or answers it.
#include <sys/stat.h>

#include <cstdint>
#include <optional>

#include "AllowedExecOpens.h"
#include "Fd.h"
#include "PendingEvent.h"
#include "Platform/DeviceChannel/SharedHandle.h"

namespace VlDriver {

struct PermissionEvent {
    // The event's descriptor of the file, answered through `group`: `fd` from the local group;
    // `handle` from a slow group, whose worker closes it (a FUSE close waits on the daemon).
    Fd fd;
    VL::Platform::SharedHandlePtr handle;
    // A start from a user's FUSE mount: an O_PATH descriptor of the file, which is what the
    // service gets (its path and mount tell what it is; a close of it never waits on the daemon,
    // and nothing can be read through it). Empty: the service gets the event's descriptor.
    VL::Platform::SharedHandlePtr pathOnly;
    int group = -1;
    std::uint32_t pid = 0;
    bool exec = false;    // a program start; false: a module
    // A start's pass for the open the kernel asks for once the start is allowed.
    ExecPass pass;
    struct stat info {};  // the local group's fstat of `fd`; a slow group's file is never stat'ed
    bool slow = false;    // from a FUSE or network file system
    bool remote = false;  // from a network file system (by its type)
    bool leased = false;  // a program start whose descriptor holds a read lease (WriteLease)
    // An open on a user's FUSE mount: a module only if its process's facts say its loader opens it.
    bool askLoader = false;
    // When it must be answered: set for a module open whose check came first, so the check's
    // time counts against the same deadline.
    std::optional<SteadyTime> deadline;
    // Nonzero: a slow group's worker still tells whether the file is a module.
    std::uint64_t checkId = 0;
};

}  // namespace VlDriver
