/*
 * Takes stamps of files by path, through links or by descriptor, and compares them. Each of the
 * three factories makes its own stat call and passes the result to stampOf, which fills in either
 * the error or the file's fields and then the time. The settle window is one atomic value shared
 * by the whole process.
 */
#include "Platform/Environment/FileStamp.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace VL::Platform {

namespace {

// Far above the kernel's file-time tick (one jiffy, at most 10 ms).
constexpr std::int64_t kDefaultSettleNanoseconds = 100'000'000;

std::atomic<std::int64_t>& settleNanoseconds()
{
    static std::atomic<std::int64_t> window{kDefaultSettleNanoseconds};
    return window;
}

std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// `status` is the result of the stat call that filled `st`.
FileStamp stampOf(int status, const struct stat& st)
{
    FileStamp s;
    if (status != 0) {
        // errno is taken before the clock call below, which could overwrite it.
        s.error = errno;
    } else {
        s.device = st.st_dev;
        s.inode = st.st_ino;
        s.mode = st.st_mode;
        s.owner = st.st_uid;
        s.group = st.st_gid;
        s.size = st.st_size;
        s.modified = nanoseconds(st.st_mtim);
        s.changed = nanoseconds(st.st_ctim);
    }
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Read after the stat, so a slow stat can make a stamp look older than it is, but a change
    // made after the clock was read is never counted as seen.
    s.takenAt = nanoseconds(now);
    return s;
}

}  // namespace

FileStamp FileStamp::of(const std::filesystem::path& path)
{
    struct stat st {};
    const int status = ::lstat(path.c_str(), &st);
    return stampOf(status, st);
}

FileStamp FileStamp::followed(const std::filesystem::path& path)
{
    struct stat st {};
    const int status = path.empty() ? (errno = ENOENT, -1) : ::stat(path.c_str(), &st);
    return stampOf(status, st);
}

FileStamp FileStamp::ofDescriptor(int fd)
{
    struct stat st {};
    const int status = ::fstat(fd, &st);
    return stampOf(status, st);
}

// takenAt is left out, or no two readings of an unchanged file would match.
bool FileStamp::operator==(const FileStamp& o) const
{
    return error == o.error && device == o.device && inode == o.inode && mode == o.mode && owner == o.owner &&
           group == o.group && size == o.size && modified == o.modified && changed == o.changed;
}

// With a window of 100 ms, a file changed at 5.00 s and stamped at 5.04 s is not settled; stamped
// at 5.10 s it is. A change time in the future gives a negative age, which is not settled either.
bool FileStamp::settled() const { return error != 0 || takenAt - changed >= settleNanoseconds().load(); }

std::chrono::nanoseconds FileStamp::settleWindow() { return std::chrono::nanoseconds(settleNanoseconds().load()); }

void FileStamp::setSettleWindow(std::chrono::nanoseconds window) { settleNanoseconds().store(window.count()); }

}  // namespace VL::Platform
