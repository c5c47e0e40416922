// What a file's first bytes tell about how it is started: a script's "#!" line as the kernel
// splits it, an ELF program's loader, and the loader itself, told from the rest by its file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "ProgramHead.h"
#include "support/TempDir.h"

using namespace VlDriver;

namespace {

// A minimal ELF header with its program headers: `interpreter` empty for none.
std::string elf(bool wide, bool big, std::uint16_t type, const std::string& interpreter, std::uint16_t headers = 2) {
    const std::size_t headerSize = wide ? 64 : 52, entrySize = wide ? 56 : 32;
    std::string bytes(headerSize + headers * entrySize, '\0');
    const auto put = [&](std::size_t at, std::uint64_t value, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            bytes[at + i] = static_cast<char>(big ? value >> (8 * (size - 1 - i)) : value >> (8 * i));
        }
    };
    std::memcpy(bytes.data(), "\x7f" "ELF", 4);
    bytes[4] = wide ? 2 : 1;
    bytes[5] = big ? 2 : 1;
    bytes[6] = 1;
    put(16, type, 2);
    if (wide) {
        put(32, headerSize, 8);
        put(54, entrySize, 2);
        put(56, headers, 2);
    } else {
        put(28, headerSize, 4);
        put(42, entrySize, 2);
        put(44, headers, 2);
    }
    const std::size_t interpAt = bytes.size();
    bytes += interpreter + std::string(1, '\0');
    for (std::uint16_t i = 0; i < headers; ++i) {
        const std::size_t entry = headerSize + i * entrySize;
        const bool interp = i == 1 && !interpreter.empty();
        put(entry, interp ? 3 : 1, 4);  // PT_INTERP, else PT_LOAD
        if (!interp) continue;
        if (wide) {
            put(entry + 8, interpAt, 8);
            put(entry + 32, interpreter.size() + 1, 8);
        } else {
            put(entry + 4, interpAt, 4);
            put(entry + 16, interpreter.size() + 1, 4);
        }
    }
    return bytes;
}

ProgramHead headOf(const std::string& bytes) {
    return ProgramHead::read([&](std::uint64_t offset, char* out, std::size_t count) -> std::size_t {
        if (offset >= bytes.size()) return 0;
        const std::size_t n = std::min<std::size_t>(count, bytes.size() - offset);
        std::memcpy(out, bytes.data() + offset, n);
        return n;
    });
}

}  // namespace

TEST(ProgramHead, ScriptLinesAreSplitAsTheKernelSplitsThem) {
    struct Case {
        const char* name;
        std::string text;
        std::string interpreter;
        std::string argument;
    };
    const std::vector<Case> cases = {
        {"plain", "#!/bin/sh\necho\n", "/bin/sh", ""},
        {"with an argument", "#!/usr/bin/env python3\n", "/usr/bin/env", "python3"},
        // The rest of the line is one argument, blanks inside kept, around it dropped.
        {"the rest is one argument", "#! \t/lib64/ld.so  /tmp/a b \t\nrest", "/lib64/ld.so", "/tmp/a b"},
        {"no newline", "#!/bin/true", "/bin/true", ""},
        {"no interpreter", "#!\n", "", ""},
        {"a NUL ends the argument", std::string("#!/bin/x ab\0cd\n", 15), "/bin/x", "ab"},
        // The kernel reads only the first 256 bytes of the line.
        {"a long line is cut", "#!/i " + std::string(400, 'a') + "\n", "/i", std::string(ProgramHead::ScriptLineBytes - 5, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramHead head = headOf(c.text);
        EXPECT_EQ(head.kind, ProgramHead::Kind::Script);
        EXPECT_EQ(head.interpreter, c.interpreter);
        EXPECT_EQ(head.argument, c.argument);
        EXPECT_FALSE(head.loaderLike);
    }
}

TEST(ProgramHead, TheLoaderIsAnElfSharedObjectThatNamesNoLoader) {
    struct Case {
        const char* name;
        std::string bytes;
        ProgramHead::Kind kind;
        bool loaderLike;
        std::string interpreter;
    };
    const std::string loader = "/lib64/ld-linux-x86-64.so.2";
    const std::vector<Case> cases = {
        {"a dynamically linked program", elf(true, false, 3, loader), ProgramHead::Kind::Elf, false, loader},
        {"a program not position independent", elf(true, false, 2, loader), ProgramHead::Kind::Elf, false, loader},
        {"the loader", elf(true, false, 3, ""), ProgramHead::Kind::Elf, true, ""},
        {"a static program", elf(true, false, 2, ""), ProgramHead::Kind::Elf, false, ""},
        {"32 bits", elf(false, false, 3, "/lib/ld-linux.so.2"), ProgramHead::Kind::Elf, false, "/lib/ld-linux.so.2"},
        {"32-bit loader", elf(false, false, 3, ""), ProgramHead::Kind::Elf, true, ""},
        {"big endian", elf(true, true, 3, "/lib/ld64.so.1"), ProgramHead::Kind::Elf, false, "/lib/ld64.so.1"},
        // A table that cannot be read may name a loader or not: what it is given is judged.
        {"headers past the file", elf(true, false, 3, loader).substr(0, 80), ProgramHead::Kind::Elf, true, ""},
        {"too many headers", elf(true, false, 3, loader, 600), ProgramHead::Kind::Elf, true, ""},
        {"not ELF", std::string(100, 'x'), ProgramHead::Kind::Other, false, ""},
        {"shorter than a header", std::string("\x7f" "ELF\x02\x01", 6), ProgramHead::Kind::Other, false, ""},
        {"empty", "", ProgramHead::Kind::Other, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramHead head = headOf(c.bytes);
        EXPECT_EQ(head.kind, c.kind);
        EXPECT_EQ(head.loaderLike, c.loaderLike);
        EXPECT_EQ(head.interpreter, c.interpreter);
    }
}

TEST(ProgramHead, TheSystemsOwnFilesReadFromTheirDescriptors) {
    VL::Test::TempDir dir;
    const auto script = dir / "script";
    std::ofstream(script) << "#!/bin/sh -e\nexit 0\n";
    struct Case {
        std::filesystem::path path;
        ProgramHead::Kind kind;
        bool loaderLike;
    };
    std::vector<Case> cases = {{script, ProgramHead::Kind::Script, false}, {"/bin/true", ProgramHead::Kind::Elf, false}};
    const int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(self, 0);
    const ProgramHead own = ProgramHead::read(self);
    ::close(self);
    ASSERT_FALSE(own.interpreter.empty()) << "the test program is dynamically linked";
    // The test program's own loader.
    cases.push_back({own.interpreter, ProgramHead::Kind::Elf, true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::lseek(fd, 7, SEEK_SET);
        const ProgramHead head = ProgramHead::read(fd);
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 7) << "read with pread";
        ::close(fd);
        EXPECT_EQ(head.kind, c.kind);
        EXPECT_EQ(head.loaderLike, c.loaderLike);
    }
}
