/*
 * Writes the verdict on a held open back to its fanotify group, and adds or flushes the inode
 * ignore marks that spare later opens the question.
 */
#include "HeldAnswer.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include "DriverLog.h"
#include "Listener.h"

namespace VlDriver {

void answerHeld(int group, int fd, bool block) {
    fanotify_response response{};
    // The kernel finds the waiting open by this descriptor number, so the answer must be written
    // before the descriptor is closed.
    response.fd = fd;
    response.response = block ? FAN_DENY : FAN_ALLOW;
    if (::write(group, &response, sizeof response) != sizeof response) {
        DriverLog::warn("fanotify response failed: " + describeErrno(errno));
    }
}

// Mode 0644 & 022 is 0 and passes; 0664 & 022 leaves 020 and fails.
bool onlyRootChanges(const struct stat& info) { return info.st_uid == 0 && (info.st_mode & 022) == 0; }

bool ignoreOpensOf(int group, int fd) {
#ifdef FAN_MARK_IGNORE
    if (fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_IGNORE | FAN_MARK_EVICTABLE, FAN_OPEN_PERM, fd, nullptr) == 0) {
        return true;
    }
#endif
    // Reached also when the running kernel refuses FAN_MARK_IGNORE, though the headers have it.
    return fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK | FAN_MARK_EVICTABLE, FAN_OPEN_PERM, fd,
                         nullptr) == 0;
}

void forgetIgnoreMarks(int group) {
    // Without FAN_MARK_MOUNT or FAN_MARK_FILESYSTEM the flush takes the inode marks only.
    if (fanotify_mark(group, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr) != 0) {
        DriverLog::warn("cannot forget the allowed files: " + describeErrno(errno));
    }
}

}  // namespace VlDriver
