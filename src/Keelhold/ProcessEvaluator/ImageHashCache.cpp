/*
 * Holds file hashes in a least-recently-used map, each beside the stamp it was read under. The
 * caller takes a stamp, asks cacheable, tries find, and after a read hands the same stamp to keep.
 * Neither find nor keep checks owner or mode rules, so cacheable must come first.
 */
#include "Keelhold/ProcessEvaluator/ImageHashCache.h"

#include "Keelhold/ProcessEvaluator/LruMap.h"
#include "Platform/DeviceChannel/RemoteFileSystem.h"

#include <sys/stat.h>

#include <cstdint>
#include <utility>

namespace VL::ProcessProvider::Process {

namespace {

using VL::Platform::FileStamp;

struct FileKey {
    dev_t device;
    ino_t inode;
    bool operator==(const FileKey&) const = default;
};

struct FileKeyHash {
    std::size_t operator()(const FileKey& k) const
    {
        // A plain XOR would give 0 for each pair of equal inode and device numbers.
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.inode) * 0x9E3779B97F4A7C15ull ^
                                          static_cast<std::uint64_t>(k.device));
    }
};

struct Kept {
    FileStamp stamp;
    std::string hash;
};

LruMap<FileKey, Kept, FileKeyHash>& cache()
{
    static LruMap<FileKey, Kept, FileKeyHash> kept(ImageHashCache::kCapacity);
    return kept;
}

}  // namespace

bool ImageHashCache::cacheable(int fd, const FileStamp& stamp)
{
    if (stamp.error != 0 || !S_ISREG(stamp.mode) || stamp.owner != 0 || (stamp.mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    return VL::Platform::timesFollowContent(fd);
}

bool ImageHashCache::find(const FileStamp& stamp, std::string& hash)
{
    const auto kept = cache().find(FileKey{stamp.device, stamp.inode});
    // A changed file or a reused inode has another stamp and counts as a miss.
    if (!kept || !(kept->stamp == stamp)) return false;
    hash = kept->hash;
    return true;
}

void ImageHashCache::keep(const FileStamp& stamp, const std::string& hash)
{
    const FileKey key{stamp.device, stamp.inode};
    if (!stamp.settled()) {
        // An older entry for this file is dropped too, since its content has been read anew.
        cache().erase(key);
        return;
    }
    cache().put(key, Kept{stamp, hash});
}

std::size_t ImageHashCache::size() { return cache().size(); }

}  // namespace VL::ProcessProvider::Process
