#pragma once
// What the first bytes of a file tell the kernel when it is started: a script names its
// interpreter on its "#!" line (within the kernel's 256 bytes: the interpreter, then at most one
// argument, the rest of the line); an ELF program names the dynamic loader that maps it
// (PT_INTERP). The loader itself (glibc's ld.so, under any name or as a copy) is an ELF shared
// object of type ET_DYN that names no loader: such a file, started directly, takes the program
// to load from its arguments. So does a static position-independent program (ldconfig), which
// only costs that its first argument is judged if it is a loadable file.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace VlDriver {

struct ProgramHead {
    enum class Kind { Other, Script, Elf };

    // The kernel reads this much of a script for its "#!" line.
    static constexpr std::size_t ScriptLineBytes = 256;

    Kind kind = Kind::Other;
    bool loaderLike = false;   // Elf: ET_DYN without PT_INTERP
    std::string interpreter;   // Elf: PT_INTERP's path; Script: the "#!" line's interpreter
    std::string argument;      // Script: the line's one argument (empty: none)

    // Reads `count` bytes at `offset` into `out`; the number read (short at the file's end).
    using Reader = std::function<std::size_t(std::uint64_t offset, char* out, std::size_t count)>;
    static ProgramHead read(const Reader& reader);
    // From a descriptor (pread: its offset stays).
    static ProgramHead read(int fd);
};

}  // namespace VlDriver
