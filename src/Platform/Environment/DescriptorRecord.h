#pragma once
// The kernel's own record of an open file, from /proc/<pid>/fdinfo/<fd>: the mount it was
// opened through, its inode number, its open flags and its offset. Nothing here reaches the
// file's file system, so a FUSE daemon or a network server can neither make it wait nor shape
// the answer. The one reader of fdinfo for the service and the driver.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace VL::Platform {

struct DescriptorRecord {
    int mountId = -1;         // mnt_id: the id of mountinfo; 0 for a kernel-internal mount (memfd, pipe)
    std::uint64_t inode = 0;  // ino
    int flags = 0;            // flags (octal in the file): O_ACCMODE, O_APPEND...
    std::uint64_t position = 0;  // pos
};

// The record of the caller's descriptor `fd`; nullopt when it is not open or has no such lines.
std::optional<DescriptorRecord> readDescriptorRecord(int fd);
// The record of descriptor `fd` of process `pid`.
std::optional<DescriptorRecord> readDescriptorRecord(pid_t pid, int fd);
// From fdinfo text ("pos:\t0\nflags:\t0100000\nmnt_id:\t29\nino:\t1234\n...").
std::optional<DescriptorRecord> parseDescriptorRecord(const std::string& text);

}  // namespace VL::Platform
