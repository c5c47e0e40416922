#pragma once
// The SHA-1 of files only root can change, by device and inode, served while the file's stamp
// (size, owner, mode, change and modification times) is the one taken before it was read, so a
// program started again is not read again. A stamp taken within a file-time tick of the file's
// last change is never kept (a later change could leave the same times). Files anyone else may
// write, and files of network, FUSE and pseudo file systems (whose times need not move with
// their content), are always read.
#include <cstddef>
#include <string>

#include "Platform/Environment/FileStamp.h"

namespace VL::ProcessProvider::Process {

class ImageHashCache {
public:
    // Whether the open file `fd`, as `stamp` shows it, may be served from the cache at all.
    static bool cacheable(int fd, const VL::Platform::FileStamp& stamp);

    // The hash kept for the file `stamp` describes, when the stamp is still the kept one.
    static bool find(const VL::Platform::FileStamp& stamp, std::string& hash);
    // Keeps `hash` as the content of the file as `stamp` (taken before the read) shows it.
    static void keep(const VL::Platform::FileStamp& stamp, const std::string& hash);
    static std::size_t size();

    static constexpr std::size_t kCapacity = 8192;
};

}  // namespace VL::ProcessProvider::Process
