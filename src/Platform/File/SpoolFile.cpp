/*
 * Keeps one descriptor for the file's whole life. Appends go to the descriptor's own position,
 * while reads name their offset through pread and leave that position alone, so the two can be
 * mixed. An error kept in `_error`, from the open, an append or a read, makes later appends
 * refuse; reads check only the descriptor and the range.
 */
#include "Platform/File/SpoolFile.h"

#include "Platform/File/OpenFile.h"
#include "Platform/File/WriteAll.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace VL::Platform {

SpoolFile::SpoolFile(const std::filesystem::path& folder)
{
    // O_EXCL: the file can never be given a name later (linkat).
    _fd = openFile(folder, O_TMPFILE | O_RDWR | O_EXCL, 0600, &_error);
}

bool SpoolFile::append(const void* data, std::size_t count)
{
    if (!_fd || _error != 0) {
        if (_error == 0) _error = EBADF;
        return false;
    }
    if (!writeAll(_fd.get(), data, count)) {
        _error = errno != 0 ? errno : EIO;
        return false;
    }
    _size += count;
    return true;
}

bool SpoolFile::readAt(std::uint64_t offset, void* out, std::size_t count)
{
    // Subtracting avoids a wrap in offset + count: with `_size` 10, offset 8 and count 3, 3 > 2 is
    // refused.
    if (!_fd || offset > _size || count > _size - offset) {
        _error = _fd ? EINVAL : EBADF;
        return false;
    }
    auto* bytes = static_cast<unsigned char*>(out);
    for (std::size_t done = 0; done < count;) {
        const ssize_t n = ::pread(_fd.get(), bytes + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            _error = n < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace VL::Platform
