#pragma once
// What Linux would run: a file is an executable image when it starts with the DOS signature
// ("MZ", or "ZM" as old linkers wrote it), the ELF signature or "#!" (a script). Only the
// first bytes count; the name and the mode bits play no part.

namespace VL::Platform {

enum class ExecutableKind { None, Pe, Elf, Script };

// Reads up to four bytes at offset 0 of an open file (pread: the descriptor's offset stays).
// None when the descriptor cannot be read (error, when given, then gets errno, else 0).
ExecutableKind executableKind(int fd, int* error = nullptr);
inline bool isExecutableImage(int fd) { return executableKind(fd) != ExecutableKind::None; }

// Whether the dynamic loader could map the file: an ELF file of type ET_EXEC or ET_DYN
// (programs, position-independent programs and shared objects), in either byte order.
// Object files (ET_REL), core dumps and anything shorter than the ELF header's first 18
// bytes are not.
bool isLoadableElf(int fd);

}  // namespace VL::Platform
