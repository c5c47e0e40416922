/*
 * Tries out a fanotify group and an exec permission mark on the folder, and reports the first step
 * that fails; closing the group also removes the mark.
 */
#include "support/FanotifyCheck.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace VL::Test {

std::string fanotifyUnavailable(const std::filesystem::path& folder)
{
    if (::geteuid() != 0) return "not root";
    const int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (fd < 0) return std::string("fanotify_init: ") + std::strerror(errno);
    std::string why;
    // FAN_EVENT_ON_CHILD extends the mark to files directly inside the folder.
    if (fanotify_mark(fd, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) != 0)
        why = std::string("fanotify_mark: ") + std::strerror(errno);
    ::close(fd);
    return why;
}

}  // namespace VL::Test
