/*
 * Checks two judgements made from the start of an open file: which kind of executable it is, and
 * whether it is an ELF image that can be loaded. Each case is written to a file of its own and
 * read back through a descriptor. The second judgement is the stricter: it also needs the byte
 * order and the type field, so an ELF object file or core dump is refused.
 */
#include "Platform/File/ExecutableImage.h"

#include "Platform/File/OpenFile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>

namespace {

using VL::Platform::ExecutableKind;

TEST(ExecutableImage, FirstBytesDecide)
{
    VL::Test::TempDir dir;
    // The ELF signature is split into two literals because "E" would otherwise be read as another
    // hex digit of \x7f. "M" and the three bytes of a cut ELF signature show that a partial match
    // counts as none.
    const std::pair<std::string, ExecutableKind> cases[] = {
        {"MZ\x90\x00", ExecutableKind::Pe},
        {"ZM", ExecutableKind::Pe},
        {std::string("\x7f" "ELF\x02", 5), ExecutableKind::Elf},
        {"#!/bin/sh\n", ExecutableKind::Script},
        {"#!", ExecutableKind::Script},
        {"M", ExecutableKind::None},
        {"", ExecutableKind::None},
        {std::string("\x7f" "EL", 3), ExecutableKind::None},
        {"mz lower case", ExecutableKind::None},
        {"plain text", ExecutableKind::None},
    };
    int n = 0;
    for (const auto& [bytes, kind] : cases) {
        const auto path = dir / ("f" + std::to_string(n++));
        std::ofstream(path, std::ios::binary) << bytes;
        const auto fd = VL::Platform::openFile(path, O_RDONLY);
        ASSERT_TRUE(fd.valid());
        int error = -1;
        EXPECT_EQ(kind, VL::Platform::executableKind(fd.get(), &error)) << bytes;
        EXPECT_EQ(0, error);
        EXPECT_EQ(kind != ExecutableKind::None, VL::Platform::isExecutableImage(fd.get()));
    }
    // A descriptor that cannot be read says so.
    const auto folder = VL::Platform::openFile(dir.path(), O_RDONLY | O_DIRECTORY);
    // A folder opens but can't be read as a file, so the result None comes with a nonzero error;
    // for a readable file of no known kind the error is 0.
    int error = 0;
    EXPECT_EQ(ExecutableKind::None, VL::Platform::executableKind(folder.get(), &error));
    EXPECT_NE(0, error);
    EXPECT_EQ(ExecutableKind::None, VL::Platform::executableKind(-1, &error));
}

TEST(ExecutableImage, OnlyProgramsAndSharedObjectsAreLoadable)
{
    VL::Test::TempDir dir;
    // The ELF header's first 18 bytes: magic, class, byte order, version, padding, e_type.
    const auto header = [](unsigned char order, unsigned char low, unsigned char high) {
        std::string bytes("\x7f" "ELF\x02", 5);
        bytes += static_cast<char>(order);
        // These ten bytes fill offsets 6 to 15, which puts the two type bytes at 16 and 17. With
        // order 1 the bytes 3, 0 read as 3; with order 2 the same bytes read as 0x0300, and 0, 3
        // are needed for 3.
        bytes += std::string(10, '\1');
        bytes += static_cast<char>(low);
        bytes += static_cast<char>(high);
        return bytes + "rest of the file";
    };
    // The header cut to 17 bytes lacks the second type byte, so it is refused although the first
    // already says 3.
    const std::pair<std::string, bool> cases[] = {
        {header(1, 2, 0), true},    // ET_EXEC, little-endian
        {header(1, 3, 0), true},    // ET_DYN: a shared object or a PIE program
        {header(2, 0, 3), true},    // ET_DYN, big-endian
        {header(1, 1, 0), false},   // ET_REL: an object file
        {header(1, 4, 0), false},   // ET_CORE
        {header(2, 3, 0), false},   // 0x0300 read big-endian: no type
        {header(3, 3, 0), false},   // no byte order
        {header(1, 3, 0).substr(0, 17), false},
        {"#!/bin/sh\n", false},
        {"MZ\x90\x00", false},
    };
    int n = 0;
    for (const auto& [bytes, loadable] : cases) {
        const auto path = dir / ("e" + std::to_string(n++));
        std::ofstream(path, std::ios::binary) << bytes;
        const auto fd = VL::Platform::openFile(path, O_RDONLY);
        ASSERT_TRUE(fd.valid());
        EXPECT_EQ(loadable, VL::Platform::isLoadableElf(fd.get())) << n;
    }
    // The real thing, both kinds.
    for (const char* real : {"/bin/true", "/lib/x86_64-linux-gnu/libc.so.6"}) {
        const auto fd = VL::Platform::openFile(real, O_RDONLY);
        // These paths differ between systems; one that can't be opened is passed over.
        if (fd.valid()) {
            EXPECT_TRUE(VL::Platform::isLoadableElf(fd.get())) << real;
        }
    }
    EXPECT_FALSE(VL::Platform::isLoadableElf(-1));
}

}  // namespace
