#include "Platform/Environment/MountInfoFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

// A table past the cap in mounts is not read at all (a cut table would hide some of its mounts);
// one at the cap is read whole, and read again from its start each time.
TEST(MountInfoFile, ATableOfMoreMountsThanTheCapIsNotReadAndOneAtTheCapIsReadWhole) {
    char name[] = "/tmp/vl-mountinfo-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::unlink(name);
    std::string table;
    // Lines across more than one read of the reader's buffer.
    constexpr std::size_t Mounts = 3000;
    for (std::size_t i = 0; i < Mounts; ++i) {
        table += std::to_string(100 + i) + " 1 0:" + std::to_string(40 + i) +
                 " / /home/u/stack rw,relatime - tmpfs vl-stack rw,size=4096k\n";
    }
    ASSERT_EQ(::write(fd, table.data(), table.size()), static_cast<ssize_t>(table.size()));
    for (int round = 0; round < 2; ++round) {
        const auto whole = VL::Platform::readMountInfoAt(fd, Mounts);
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(whole->size(), Mounts);
    }
    EXPECT_FALSE(VL::Platform::readMountInfoAt(fd, Mounts - 1).has_value());
    ::close(fd);
}

}  // namespace
