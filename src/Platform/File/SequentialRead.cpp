#include "Platform/File/SequentialRead.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

namespace VL::Platform {

namespace {

// Large enough that the system call and the copy out of the page cache are small next to
// hashing the piece, small enough that the piece is still in the core's own cache when the
// digest reads it.
constexpr std::size_t PieceSize = 256u << 10;

// One piece buffer per thread, made on its first read and kept until the thread ends.
std::uint8_t* threadBuffer()
{
    thread_local std::unique_ptr<std::uint8_t[]> buffer;
    if (!buffer) buffer.reset(new (std::nothrow) std::uint8_t[PieceSize]);
    return buffer.get();
}

}  // namespace

std::int64_t readSequentially(int fd, std::uint64_t size, const ByteConsumer& consume)
{
    if (size == 0) return 0;
    std::uint8_t* buffer = threadBuffer();
    if (buffer == nullptr) return -2;
    // Read once from start to end: let the kernel read ahead generously.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::uint64_t total = 0;
    while (total < size) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(PieceSize, size - total));
        const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(total));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -4;
        if (!consume(buffer, static_cast<std::size_t>(n))) return -4;
        total += static_cast<std::uint64_t>(n);
    }
    return static_cast<std::int64_t>(total);
}

}  // namespace VL::Platform
