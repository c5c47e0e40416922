/*
 * Keeps one process-wide watch on the mount table and moves a number on when the table may have
 * changed. Each call takes the lock, compares the two environment variables with those last seen,
 * and either reopens the watch or asks it for changes. A procfs table is polled through a
 * descriptor that stays open; another file is judged by its stamp.
 */
#include "Platform/Environment/MountChanges.h"

#include "Platform/Environment/FileStamp.h"
#include "Platform/Environment/MountTable.h"
#include "Platform/File/UniqueFd.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/vfs.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace VL::Platform {

namespace {

std::string variable(const char* name)
{
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

struct Watch {
    std::mutex mutex;
    std::uint64_t generation = 1;
    bool open = false;
    std::string mountInfoVariable;
    std::string sysBlockVariable;
    std::filesystem::path mountInfo;
    UniqueFd fd;         // the kernel's own table: polled
    FileStamp stamp;     // a fixture: compared

    void reopen(std::string infoVariable, std::string blockVariable)
    {
        mountInfoVariable = std::move(infoVariable);
        sysBlockVariable = std::move(blockVariable);
        mountInfo = MountSources::fromEnvironment().mountInfo;
        // O_NONBLOCK keeps the open from waiting if the path names a FIFO.
        fd.reset(::open(mountInfo.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        struct statfs fs {};
        // A regular file never raises POLLPRI, so a file outside procfs gives up its descriptor
        // and falls to the stamp.
        if (fd && (::fstatfs(fd.get(), &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC)) {
            fd.reset();
        }
        stamp = FileStamp::of(mountInfo);
        open = true;
    }

    bool changed()
    {
        if (fd) {
            pollfd p{fd.get(), POLLPRI, 0};
            // The zero timeout makes this a question, not a wait. A failed poll counts as a
            // change.
            const int rc = ::poll(&p, 1, 0);
            return rc < 0 || (p.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0;
        }
        const FileStamp now = FileStamp::of(mountInfo);
        // An unsettled old stamp counts as a change even when equal, since a second write could
        // have left the same times.
        const bool same = now == stamp && stamp.settled();
        stamp = now;
        return !same;
    }
};

}  // namespace

std::uint64_t MountChanges::generation()
{
    static Watch watch;
    std::lock_guard<std::mutex> lock(watch.mutex);
    std::string info = variable("VL_MOUNTINFO_FILE");
    std::string block = variable("VL_SYS_BLOCK_DIR");
    if (!watch.open || info != watch.mountInfoVariable || block != watch.sysBlockVariable) {
        watch.reopen(std::move(info), std::move(block));
        // The first call comes here too and returns 2, so a caller may use 0 or 1 for "not seen
        // yet".
        return ++watch.generation;
    }
    if (watch.changed()) {
        ++watch.generation;
    }
    return watch.generation;
}

}  // namespace VL::Platform
