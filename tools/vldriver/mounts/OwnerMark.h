#pragma once
// Marks a FUSE file system that only its daemon's user may reach: mounted without allow_other,
// the kernel refuses every other user's look at it (root's included), and a fanotify mark needs
// read permission on the mount's root. No copy of the driver ever runs as the user (the user
// could signal, stop or trace it, and it would hold the driver's descriptors and handlers): the
// mark is made by a fresh program, vldriver-mark beside the driver (mark/main.cpp), started
// with execve right after the fork (nothing of the driver runs in between but async-signal-safe
// calls), with the group and the mount's root as its only descriptors, default signal
// dispositions and an empty mask. One that the daemon keeps waiting, or the user stops or ends,
// is killed after `patience` and counts as a failed mark.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "Marking.h"

namespace VlDriver {

// `mountRoot`: an O_PATH descriptor of the mount's root. `error` says why nothing was marked.
Marked markAsOwner(int group, std::uint64_t mask, int mountRoot, uid_t uid, gid_t gid,
                   std::chrono::milliseconds patience, std::string& error);

// The step of markAsOwner that starts the program, its outcome to go to `report` (tests watch
// the program at work); -1 with `error` when it could not be started. The program counts as a
// mark program from its fork until reapMarkProgram.
pid_t startMarkProgram(int group, std::uint64_t mask, int mountRoot, uid_t uid, gid_t gid, int report, int& error);

// Whether `pid` is a mark program of this driver under way: its own start and loads are the
// driver's, answered at once (they must not wait on a service that may be judging something the
// mark waits for). Known by the pid its fork gave, kept until it is reaped: nothing is read.
bool isMarkProgram(std::uint32_t pid);

// Waits for the end of the mark program `pid` and forgets it; its wait status.
int reapMarkProgram(pid_t pid);

// The mark program's path: vldriver-mark beside the running program unless a test set another.
std::string markProgram();
void setMarkProgram(std::string path);

}  // namespace VlDriver
