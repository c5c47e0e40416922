#pragma once
// A file without a name for bytes too many to keep in memory: made in a folder on disk with
// O_TMPFILE, mode 0600, close-on-exec. No path leads to it, so no other user or process can
// open, swap or read it, and it is gone when closed, also when the process dies.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "Platform/File/UniqueFd.h"

namespace VL::Platform {

class SpoolFile {
public:
    // Invalid, with error() set, when `folder` cannot hold one (missing, not a folder, a file
    // system without unnamed files).
    explicit SpoolFile(const std::filesystem::path& folder);

    bool valid() const { return _fd.valid(); }
    // errno of the last failure, 0 when there was none.
    int error() const { return _error; }
    // Bytes appended so far.
    std::uint64_t size() const { return _size; }

    // Appends every byte; false (error() set) when not all were written, e.g. a full disk or a
    // file-size limit. The file is not usable for more after a failure.
    bool append(const void* data, std::size_t count);
    // Exactly `count` bytes at `offset`; false (error() set) otherwise, also past the end.
    bool readAt(std::uint64_t offset, void* out, std::size_t count);

private:
    UniqueFd _fd;
    std::uint64_t _size = 0;
    int _error = 0;
};

}  // namespace VL::Platform
