/*
 * Tells from a file's first bytes whether it is a script or an ELF program and what interpreter it
 * names. `read` fetches the start of the file through a `Reader` and hands it to `parseScript` or
 * `parseElf`; the latter calls the reader again for the program headers and the interpreter's
 * path. A file that is neither keeps the default values. Sizes taken from the file are capped
 * before memory is allocated for them.
 */
#include "ProgramHead.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace VlDriver {

namespace {

constexpr std::uint16_t TypeDyn = 3;   // ET_DYN
constexpr std::uint32_t PtInterp = 3;  // PT_INTERP
// More program headers than this is no program a loader maps.
constexpr std::uint16_t MaxHeaders = 512;
constexpr std::size_t MaxInterpreter = 4096;

// Reads unsigned numbers in the file's own byte order: the bytes 02 00 are 2 in a little-endian
// file and 512 in a big-endian one. It does not check bounds, so callers must make sure the field
// lies in the buffer.
struct Fields {
    const unsigned char* bytes;
    bool big;

    std::uint64_t at(std::size_t offset, std::size_t size) const {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i) {
            const std::uint64_t byte = bytes[offset + i];
            value |= big ? byte << (8 * (size - 1 - i)) : byte << (8 * i);
        }
        return value;
    }
};

void parseScript(std::string_view line, ProgramHead& head) {
    // The caller has checked for "#!". "#! /bin/env -S python3 " gives the interpreter "/bin/env"
    // and the single argument "-S python3": what follows the interpreter is not split further.
    line.remove_prefix(2);
    const std::size_t end = line.find('\n');
    if (end != std::string_view::npos) line = line.substr(0, end);
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t at = 0;
    while (at < line.size() && blank(line[at])) ++at;
    std::size_t stop = at;
    while (stop < line.size() && !blank(line[stop]) && line[stop] != '\0') ++stop;
    head.interpreter.assign(line.substr(at, stop - at));
    at = stop;
    while (at < line.size() && blank(line[at])) ++at;
    std::size_t last = line.size();
    while (last > at && blank(line[last - 1])) --last;
    head.argument.assign(line.substr(at, last - at));
    // If the interpreter ended at a NUL, the argument begins with that NUL and becomes empty here.
    if (const std::size_t nul = head.argument.find('\0'); nul != std::string::npos) head.argument.resize(nul);
    head.kind = ProgramHead::Kind::Script;
}

void parseElf(const ProgramHead::Reader& reader, const unsigned char* ident, ProgramHead& head) {
    const bool wide = ident[4] == 2;
    // Byte 4 is the class (1 for 32-bit, 2 for 64-bit) and byte 5 the byte order (1 little, 2
    // big). With any other value the offsets below would mean nothing, so the kind is left unset.
    if ((ident[4] != 1 && !wide) || (ident[5] != 1 && ident[5] != 2)) return;
    head.kind = ProgramHead::Kind::Elf;
    const Fields header{ident, ident[5] == 2};
    const std::uint16_t type = static_cast<std::uint16_t>(header.at(16, 2));
    const std::uint64_t table = wide ? header.at(32, 8) : header.at(28, 4);
    const std::size_t entrySize = static_cast<std::size_t>(wide ? header.at(54, 2) : header.at(42, 2));
    const std::uint16_t count = static_cast<std::uint16_t>(wide ? header.at(56, 2) : header.at(44, 2));
    // The size of one program header in each class. Larger entries are accepted and stepped over
    // by their stated size; smaller ones could put a field outside the buffer.
    const std::size_t needed = wide ? 56 : 32;
    // A table that cannot be read may name a loader or not: the file counts as one that does
    // not, so what it is given to run is judged.
    bool interpreted = false;
    if (entrySize >= needed && count <= MaxHeaders) {
        std::vector<char> entries(entrySize * count);
        if (reader(table, entries.data(), entries.size()) == entries.size()) {
            for (std::uint16_t i = 0; i < count && !interpreted; ++i) {
                const Fields entry{reinterpret_cast<const unsigned char*>(entries.data()) + i * entrySize, header.big};
                if (entry.at(0, 4) != PtInterp) continue;
                // Set before the path is read: a program whose interpreter path is unreadable
                // still counts as having one, with an empty or partial name.
                interpreted = true;
                const std::uint64_t offset = wide ? entry.at(8, 8) : entry.at(4, 4);
                const std::uint64_t size = wide ? entry.at(32, 8) : entry.at(16, 4);
                std::vector<char> path(std::min<std::uint64_t>(size, MaxInterpreter));
                const std::size_t got = reader(offset, path.data(), path.size());
                // The path ends at its NUL or at the bytes actually read, whichever comes first.
                head.interpreter.assign(path.data(), strnlen(path.data(), got));
            }
        }
    }
    // An ordinary position-independent program is ET_DYN too, but names an interpreter. What
    // remains is the loader itself, and likewise shared libraries and static position-independent
    // programs.
    head.loaderLike = type == TypeDyn && !interpreted;
}

}  // namespace

ProgramHead ProgramHead::read(const Reader& reader) {
    ProgramHead head;
    char first[ScriptLineBytes];
    const std::size_t got = reader(0, first, sizeof first);
    if (got >= 2 && first[0] == '#' && first[1] == '!') {
        // `got` bounds the line, so a short file or a line longer than the buffer is parsed as far
        // as it was read.
        parseScript(std::string_view(first, got), head);
    } else if (got >= 64 && std::memcmp(first, "\x7f" "ELF", 4) == 0) {
        parseElf(reader, reinterpret_cast<const unsigned char*>(first), head);
    }
    return head;
}

ProgramHead ProgramHead::read(int fd) {
    return read([fd](std::uint64_t offset, char* out, std::size_t count) -> std::size_t {
        std::size_t done = 0;
        // pread may return fewer bytes than asked, so it is repeated until the count is met. At
        // the end of the file or on an error the bytes read so far are reported, and `parseElf`
        // takes a short table as unreadable.
        while (done < count) {
            const ssize_t n = ::pread(fd, out + done, count - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    });
}

}  // namespace VlDriver
