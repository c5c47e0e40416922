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
    int error = 0;
    EXPECT_EQ(ExecutableKind::None, VL::Platform::executableKind(folder.get(), &error));
    EXPECT_NE(0, error);
    EXPECT_EQ(ExecutableKind::None, VL::Platform::executableKind(-1, &error));
}

}  // namespace
