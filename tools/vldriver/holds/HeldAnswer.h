#pragma once
// Answers one held open of a fanotify permission group, and the ignore marks that let the
// kernel answer later opens of an unchanged file without asking the driver.
#include <sys/stat.h>

namespace VlDriver {

// FAN_ALLOW or FAN_DENY for the event whose descriptor is `fd`; a failure is logged.
void answerHeld(int group, int fd, bool block);

// Whether only root can change the file's content: owned by root, writable by neither group
// nor others (an ACL's mask shows in the group bits). A user who could write a file could also
// change it through a writable mapping, which the kernel never reports as a modification.
bool onlyRootChanges(const struct stat& info);

// From now on opens of this file (the inode of `fd`) are answered by the kernel: an ignore mark
// for FAN_OPEN_PERM that does not survive a modification of the file and that the kernel may
// drop with the inode. False when the kernel refused it (the opens then keep coming).
bool ignoreOpensOf(int group, int fd);

// Forgets every ignore mark of the group (its file system and mount marks stay).
void forgetIgnoreMarks(int group);

}  // namespace VlDriver
