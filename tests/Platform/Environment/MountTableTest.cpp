/*
 * Checks the parser of mountinfo text and the option lookups on its entries, from three fixed
 * lines. The options before the separator belong to the mount and those after it to the file
 * system, and each set has its own lookup.
 */
#include "Platform/Environment/MountTable.h"

#include <gtest/gtest.h>

#include <sys/sysmacros.h>

namespace {

using VL::Platform::MountTable;

TEST(MountTable, EachLineGivesItsMountFileSystemAndOptions) {
    const auto mounts = MountTable::parse(
        "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
        "41 27 0:38 /sub\\040dir /mnt/with\\040space ro,nosuid,noexec shared:3 - tmpfs tmpfs rw,size=4k\n"
        "garbage without a separator\n");
    // The third line has no separator and is dropped without spoiling the two before it.
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[0].mountId, 27);
    EXPECT_EQ(mounts[0].parentId, 1);
    EXPECT_EQ(mounts[0].device, makedev(254, 0));
    EXPECT_EQ(mounts[0].root, "/");
    EXPECT_EQ(mounts[0].fsType, "ext4");
    EXPECT_FALSE(mounts[0].hasOption("noexec"));
    // Escapes decoded; an optional field ("shared:3") before the separator is skipped.
    EXPECT_EQ(mounts[1].root, "/sub dir");
    EXPECT_EQ(mounts[1].mountPoint, "/mnt/with space");
    EXPECT_EQ(mounts[1].device, makedev(0, 38));
    EXPECT_EQ(mounts[1].fsType, "tmpfs");
    EXPECT_TRUE(mounts[1].hasOption("noexec"));
    EXPECT_TRUE(mounts[1].hasOption("ro"));
    // Both nosuid and noexec begin with these letters, so a search for a part of the text would
    // wrongly succeed.
    EXPECT_FALSE(mounts[1].hasOption("no"));   // whole options only
    EXPECT_FALSE(mounts[1].hasOption("size=4k")) << "the file system's options are not the mount's";
    // The lookup takes the name and gives what follows the equals sign: size=4k yields 4k.
    EXPECT_EQ(mounts[1].superOption("size").value_or(""), "4k");
    EXPECT_FALSE(mounts[1].superOption("siz").has_value());
}

}  // namespace
