#pragma once
// Acting as another user on the calling thread only, for file access: the
// thread's file-system uid and gid and its supplementary groups change,
// other threads keep the process's identity. Uses the raw system calls,
// since glibc's setgroups/setfsuid wrappers apply to every thread.
// Restored in reverse order when the object ends.
// Not kept from Windows: anything but file access (signals, IPC) still
// happens as the process.

#include <sys/types.h>

#include <vector>

namespace VL::Platform {

class ThreadIdentity {
public:
    ThreadIdentity(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);
    ~ThreadIdentity();
    ThreadIdentity(const ThreadIdentity&) = delete;
    ThreadIdentity& operator=(const ThreadIdentity&) = delete;

    // True when the thread now acts as the asked user.
    bool active() const { return _active; }
    // False when the previous identity could not be set again.
    bool restore();

    static uid_t currentFsUid();
    static gid_t currentFsGid();

private:
    bool _active = false;
    bool _groupsChanged = false;
    bool _gidChanged = false;
    bool _uidChanged = false;
    uid_t _previousUid = 0;
    gid_t _previousGid = 0;
    std::vector<gid_t> _previousGroups;
};

}  // namespace VL::Platform
