/*
 * Reports a lock by probing a descriptor; the path form opens one first and answers locked when it
 * cannot.
 */
#include "Siftwell/FileFacts/FileLock.h"

#include "Keelhold/FileSignature/FilePaths.h"
#include "Platform/File/Directory.h"
#include "Platform/Process/FileSharing.h"

namespace VL::Scan {

bool isFileLocked(int fd)
{
    // Any probe result other than Violation counts as not locked.
    return VL::Platform::probeWriteSharing(fd) == VL::Platform::SharingState::Violation;
}

bool isFileLocked(const std::wstring& path)
{
    const auto resolved = resolveFilePath(path);
    if (!resolved) return true;
    const auto fd = VL::Platform::openRegularFile(*resolved);
    return !fd || isFileLocked(fd.get());
}

}  // namespace VL::Scan
