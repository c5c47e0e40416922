/*
 * Switches the calling thread's supplementary groups, then its file-system gid and uid, and puts
 * them back in the opposite order. The constructor saves the old identity before changing
 * anything, and flags record which steps were attempted, so restore() undoes just those. A failed
 * step throws nothing and leaves active() false, so callers must check it before touching files.
 */
#include "Platform/Process/ThreadIdentity.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace VL::Platform {

namespace {

long rawSetgroups(const std::vector<gid_t>& groups)
{
    return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
}

// setfsuid/setfsgid return the previous id and never fail visibly; asking
// with -1 reads the current one.
uid_t rawSetfsuid(uid_t uid) { return static_cast<uid_t>(::syscall(SYS_setfsuid, uid)); }
gid_t rawSetfsgid(gid_t gid) { return static_cast<gid_t>(::syscall(SYS_setfsgid, gid)); }

}  // namespace

// The id -1 is invalid, so the kernel changes nothing and returns the current value.
uid_t ThreadIdentity::currentFsUid() { return rawSetfsuid(static_cast<uid_t>(-1)); }
gid_t ThreadIdentity::currentFsGid() { return rawSetfsgid(static_cast<gid_t>(-1)); }

ThreadIdentity::ThreadIdentity(uid_t uid, gid_t gid, const std::vector<gid_t>& groups)
{
    const long count = ::syscall(SYS_getgroups, 0, nullptr);
    if (count < 0) return;
    _previousGroups.resize(static_cast<std::size_t>(count));
    if (count > 0 && ::syscall(SYS_getgroups, count, _previousGroups.data()) != count) return;
    _previousUid = currentFsUid();
    _previousGid = currentFsGid();

    if (rawSetgroups(groups) != 0) return;
    _groupsChanged = true;
    // The return value is the old gid whether or not the call worked, so success is judged by
    // reading the id back.
    rawSetfsgid(gid);
    _gidChanged = true;
    if (currentFsGid() != gid) return;
    rawSetfsuid(uid);
    _uidChanged = true;
    _active = currentFsUid() == uid;
}

bool ThreadIdentity::restore()
{
    bool ok = true;
    if (_uidChanged) {
        rawSetfsuid(_previousUid);
        // The comparison comes before "&& ok", so an earlier failure is kept while the remaining
        // steps still run.
        ok = currentFsUid() == _previousUid && ok;
        _uidChanged = false;
    }
    if (_gidChanged) {
        rawSetfsgid(_previousGid);
        ok = currentFsGid() == _previousGid && ok;
        _gidChanged = false;
    }
    if (_groupsChanged) {
        ok = rawSetgroups(_previousGroups) == 0 && ok;
        _groupsChanged = false;
    }
    _active = false;
    return ok;
}

ThreadIdentity::~ThreadIdentity()
{
    restore();
}

}  // namespace VL::Platform
