/*
 * Opens a path straight into a UniqueFd, reading errno before the owner is built and reporting 0
 * on success.
 */
#include "Platform/File/OpenFile.h"

#include <fcntl.h>

#include <cerrno>

namespace VL::Platform {

UniqueFd openFile(const std::filesystem::path& path, int flags, mode_t mode, int* error)
{
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (error) *error = fd < 0 ? errno : 0;
    return UniqueFd(fd);
}

}  // namespace VL::Platform
