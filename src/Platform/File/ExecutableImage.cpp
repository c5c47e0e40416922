/*
 * Classifies an open file by its first bytes. Both functions use pread at explicit offsets, so the
 * caller's file position is untouched, and collect bytes in a loop because one read may return
 * fewer than asked. executableKind tells the formats apart by signature, while isLoadableElf also
 * reads the ELF type.
 */
#include "Platform/File/ExecutableImage.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace VL::Platform {

ExecutableKind executableKind(int fd, int* error)
{
    if (error) *error = 0;
    if (fd < 0) {
        if (error) *error = EBADF;
        return ExecutableKind::None;
    }
    unsigned char bytes[4] = {};
    std::size_t known = 0;
    while (known < sizeof bytes) {
        const ssize_t n = ::pread(fd, bytes + known, sizeof bytes - known, static_cast<off_t>(known));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (error) *error = errno;
            return ExecutableKind::None;
        }
        if (n == 0) break;  // end of the file
        known += static_cast<std::size_t>(n);
    }
    // Two bytes are enough for the PE and script signatures, so a file holding just "#!" is a
    // Script; ELF needs all four.
    if (known < 2) return ExecutableKind::None;
    if ((bytes[0] == 'M' && bytes[1] == 'Z') || (bytes[0] == 'Z' && bytes[1] == 'M')) return ExecutableKind::Pe;
    if (bytes[0] == '#' && bytes[1] == '!') return ExecutableKind::Script;
    if (known == 4 && bytes[0] == 0x7f && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F')
        return ExecutableKind::Elf;
    return ExecutableKind::None;
}

bool isLoadableElf(int fd)
{
    // e_ident (16 bytes: magic, class, data = byte order, ...), then e_type (2 bytes).
    constexpr std::size_t Header = 18;
    constexpr unsigned EiData = 5, LittleEndian = 1, BigEndian = 2, Executable = 2, Shared = 3;
    unsigned char bytes[Header] = {};
    std::size_t known = 0;
    while (known < Header) {
        const ssize_t n = ::pread(fd, bytes + known, Header - known, static_cast<off_t>(known));
        if (n < 0 && errno == EINTR) continue;
        // A read error and a file shorter than the header give the same answer here.
        if (n <= 0) return false;
        known += static_cast<std::size_t>(n);
    }
    if (bytes[0] != 0x7f || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') return false;
    unsigned type = 0;
    // The file's own byte order decides how the type is put together: 03 00 in little-endian and
    // 00 03 in big-endian both give 3, a shared object.
    if (bytes[EiData] == LittleEndian) {
        type = bytes[16] | (bytes[17] << 8);
    } else if (bytes[EiData] == BigEndian) {
        type = (bytes[16] << 8) | bytes[17];
    } else {
        return false;
    }
    return type == Executable || type == Shared;
}

}  // namespace VL::Platform
