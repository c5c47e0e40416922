// vldriver-mark UID GID MASK: makes one fanotify mark as a user, for the driver (OwnerMark).
// The driver starts it with exactly three descriptors, at fixed numbers: the fanotify group
// (3), an O_PATH descriptor of the mount's root (4) and the end of a pipe for the outcome (5);
// default signal dispositions, an empty signal mask, no environment. It becomes the user (no
// groups) keeping CAP_SYS_ADMIN alone, which a mount or file-system mark needs, is never
// dumpable (the user cannot trace it or read its memory) and dies with the driver: its
// parent-death signal is set after the change of user, which would clear it. The user may
// still signal or stop it: that ends or stalls only this program, which the driver then kills
// after its patience and counts as a failed mark.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "OwnerMarkOutcome.h"

namespace {

constexpr int GroupFd = 3;
constexpr int RootFd = 4;
constexpr int ReportFd = 5;

bool number(const char* text, std::uint64_t& value) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0';
}

// One line on standard error, for a person who ran it by hand (the driver leaves it closed).
void complain(const char* line) {
    (void)!::write(2, line, std::strlen(line));
}

[[noreturn]] void tell(const VlDriver::OwnerMarkOutcome& outcome, bool quiet = false) {
    const bool whole = ::write(ReportFd, &outcome, sizeof outcome) == sizeof outcome;
    if (!whole && !quiet) complain("vldriver-mark: no outcome pipe at descriptor 5: only vldriver starts this helper\n");
    ::_exit(whole ? 0 : 1);
}

bool becomeUser(uid_t uid, gid_t gid) {
    // Keeps the permitted capabilities across the change of user; only CAP_SYS_ADMIN stays.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    caps[CAP_SYS_ADMIN / 32].effective = caps[CAP_SYS_ADMIN / 32].permitted = 1u << (CAP_SYS_ADMIN % 32);
    return ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0 && ::setgroups(0, nullptr) == 0 &&
           ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0 &&
           ::syscall(SYS_capset, &header, caps) == 0 && ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    VlDriver::OwnerMarkOutcome outcome;
    std::uint64_t uid = 0, gid = 0, mask = 0;
    if (argc != 4 || !number(argv[1], uid) || !number(argv[2], gid) || !number(argv[3], mask) || uid == 0) {
        outcome.fileSystemError = outcome.mountError = EINVAL;
        complain("vldriver-mark: expected UID GID MASK (decimal, UID not 0); an internal helper that only vldriver starts\n");
        tell(outcome, true);
    }
    const pid_t parent = ::getppid();
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        !becomeUser(static_cast<uid_t>(uid), static_cast<gid_t>(gid)) ||
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
        outcome.fileSystemError = outcome.mountError = errno;
        tell(outcome);
    }
    // The driver may have gone before the death signal was armed.
    if (::getppid() != parent) ::_exit(2);
    // A mark takes no O_PATH descriptor itself: its magic link is the mount's root.
    const char* root = "/proc/self/fd/4";
    static_assert(RootFd == 4);
    if (::fanotify_mark(GroupFd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, AT_FDCWD, root) == 0) {
        outcome.marked = 0;
        tell(outcome);
    }
    outcome.fileSystemError = errno;
    if (::fanotify_mark(GroupFd, FAN_MARK_ADD | FAN_MARK_MOUNT, mask, AT_FDCWD, root) == 0) {
        outcome.marked = 1;
        tell(outcome);
    }
    outcome.mountError = errno;
    tell(outcome);
}
