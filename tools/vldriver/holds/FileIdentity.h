#pragma once
// The fileHandle of a file entry: the file's identity (st_dev, st_ino) folded to 64 bits. On
// one device the fold is one-to-one (an XOR with the device's constant); the rename of a file
// carries the same value as its open. Inode numbers are reused once a file is gone, so a value
// names the file most recently reported under it.
#include <sys/types.h>

#include <cstdint>

namespace VlDriver {

inline std::uint64_t fileIdentity(dev_t device, ino_t inode) {
    return static_cast<std::uint64_t>(inode) ^
           (static_cast<std::uint64_t>(device) * 0x9E3779B97F4A7C15ull);
}

}  // namespace VlDriver
