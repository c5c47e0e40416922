/*
 * Reads bytes at an offset from memory or from an open file. The integer and vector readers rest
 * on read(), which checks the whole range with contains() first, so a range past the end fails
 * instead of coming back short.
 */
#include "Platform/PE/ByteSource.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace VL::Platform {

bool ByteSource::readU16(std::uint64_t offset, std::uint16_t& value) const
{
    std::uint8_t b[2];
    if (!read(offset, b, 2)) return false;
    // Low byte first whatever the host's order: 4D 5A becomes 0x5A4D.
    value = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    return true;
}

bool ByteSource::readU32(std::uint64_t offset, std::uint32_t& value) const
{
    std::uint8_t b[4];
    if (!read(offset, b, 4)) return false;
    // Widened before shifting, because a byte of 0x80 or more shifted by 24 would not fit a signed
    // int.
    value = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
            (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    return true;
}

bool ByteSource::readBytes(std::uint64_t offset, std::size_t count, std::vector<std::uint8_t>& out) const
{
    // Checked before the resize, so a huge count fails without taking memory for it.
    if (!contains(offset, count)) return false;
    out.resize(count);
    return count == 0 || read(offset, out.data(), count);
}

bool MemoryByteSource::read(std::uint64_t offset, void* out, std::size_t count) const
{
    if (!contains(offset, count)) return false;
    if (count) std::memcpy(out, _data + offset, count);
    return true;
}

FileByteSource::FileByteSource(int fd) : _fd(fd)
{
    struct stat info {};
    // Only for a regular file is st_size sure to be the length of the content.
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        _size = static_cast<std::uint64_t>(info.st_size);
        _valid = true;
    }
}

bool FileByteSource::read(std::uint64_t offset, void* out, std::size_t count) const
{
    if (!_valid || !contains(offset, count)) return false;
    auto* p = static_cast<std::uint8_t*>(out);
    std::size_t done = 0;
    while (done < count) {
        // pread leaves the descriptor's own position alone and may return fewer bytes than asked,
        // hence the loop.
        const ssize_t n = ::pread(_fd, p + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file has shrunk since its size was taken; out may already be partly
        // filled.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace VL::Platform
