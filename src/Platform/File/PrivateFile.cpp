/*
 * Opens a file for its owner alone and writes it in place, checking the descriptor before changing
 * anything.
 */
#include "Platform/File/PrivateFile.h"
#include "Platform/File/WriteAll.h"

#include "Platform/File/OpenFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace VL::Platform {

UniqueFd openPrivateFile(const std::filesystem::path& path)
{
    // No O_TRUNC: nothing is changed before the file is known to be a regular file.
    UniqueFd fd = openFile(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return UniqueFd();
    }
    // The mode is narrowed before the old content goes, so a failed fchmod leaves that content
    // intact. A 0644 file becomes 0600; one already at 0600 skips the call.
    if (((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) || ::ftruncate(fd.get(), 0) != 0) {
        return UniqueFd();
    }
    return fd;
}

bool writePrivateFile(const std::filesystem::path& path, std::string_view bytes)
{
    const UniqueFd fd = openPrivateFile(path);
    return fd && writeAll(fd.get(), bytes.data(), bytes.size());
}

}  // namespace VL::Platform
