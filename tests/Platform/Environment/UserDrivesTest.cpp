/*
 * Checks how configured drives are matched against the mount table: mountinfo text is parsed into
 * entries, the mount under a drive's folder can override its configured type, and a network mount
 * also supplies a universal name. The fixture writes its own mountinfo file and block folder into
 * a temporary directory, so the listing tests don't depend on the machine's real mounts. SetUp
 * points sources at those files, and list loads the table afresh on each call, which lets a test
 * change sources first and see the effect.
 */
#include "Platform/Environment/UserDrives.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

using VL::Platform::Drive;
using VL::Platform::DriveInfo;
using VL::Platform::DriveKind;
using VL::Platform::DriveMap;
using VL::Platform::DriveType;
using VL::Platform::MountEntry;
using VL::Platform::MountSources;
using VL::Platform::MountTable;
using VL::Platform::UserDrives;

namespace {

// The parent folders come first because a stream can't create them. The unnamed stream closes at
// the end of its statement, so the text is on file before anything reads it.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(MountTable, ParsesMountInfoLinesWithEscapesAndOptionalFields) {
    // Four lines give three entries, so a malformed line is dropped without losing those after it.
    // The optional fields before the lone "-" number one, two and none here, so the type and
    // source have to be found from that separator and not from a fixed column.
    const auto entries = MountTable::parse(
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 0:35 / /mnt/my\\040share rw shared:5 master:2 - cifs //srv/share rw,vers=3.0\n"
        "garbage line\n"
        "41 22 0:36 / /run/x rw - tmpfs\n");
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ("/", entries[0].mountPoint);
    EXPECT_EQ("ext4", entries[0].fsType);
    EXPECT_EQ("/dev/sda1", entries[0].source);
    // The parser receives the four characters \040, octal for a space; mountinfo escapes spaces
    // because they separate its fields.
    EXPECT_EQ("/mnt/my share", entries[1].mountPoint);
    EXPECT_EQ("cifs", entries[1].fsType);
    EXPECT_EQ("//srv/share", entries[1].source);
    EXPECT_EQ("tmpfs", entries[2].fsType);
    // The last line ends after its type, and the entry is kept with an empty source.
    EXPECT_EQ("", entries[2].source);
}

TEST(MountTable, UniversalNamesOfNetworkMounts) {
    // Each mount is paired with a path below it. For smb3, "//srv/share/" plus "sub/dir" loses the
    // doubled slash at the join and becomes \\srv\share\sub\dir; for NFS the host before the colon
    // becomes the server, so "filer:/" plus "a" gives \\filer\a.
    const struct {
        MountEntry mount;
        std::string below;
        // Empty means that the mount has no universal name: a local file system, or an NFS source
        // without the colon that ends the host.
        std::wstring expected;
    } cases[] = {
        {{"/m", "cifs", "//srv/share"}, "", L"\\\\srv\\share"},
        {{"/m", "smb3", "//srv/share/"}, "sub/dir", L"\\\\srv\\share\\sub\\dir"},
        {{"/m", "nfs", "filer:/export/home"}, "", L"\\\\filer\\export\\home"},
        {{"/m", "nfs4", "filer:/"}, "a", L"\\\\filer\\a"},
        {{"/m", "cifs", "//srv//share"}, "", L"\\\\srv\\share"},
        {{"/m", "ext4", "/dev/sdb1"}, "", L""},
        {{"/m", "nfs", "no-colon-path"}, "", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, MountTable::universalName(c.mount, c.below)) << c.mount.source;
    }
}

// A folder of fake mounts: a CIFS share, an NFS export, a USB stick (sdb, removable), a
// partition of a fixed disk (sda2), a RAM disk and a CD, described by mountinfo and sys/block
// files of the test's own.
class UserDrivesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // "cifs/sub" and "plain" get no mount line of their own: the first lies under the CIFS
        // mount, the second only under "/".
        for (const char* d : {"cifs", "cifs/sub", "nfs", "usb", "disk", "ram", "cd", "plain"}) {
            std::filesystem::create_directories(dir / d);
        }
        // The path goes into mountinfo unescaped, so it must not contain a space, which would
        // shift the fields.
        const std::string base = dir.path().string();
        writeFile(dir / "mountinfo",
                  "22 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n"
                  "50 22 0:40 / " + base + "/cifs rw - cifs //fileserver/projects rw\n"
                  "51 22 0:41 / " + base + "/nfs rw - nfs4 nas:/export/tools rw\n"
                  "52 22 8:17 / " + base + "/usb rw - vfat /dev/sdb1 rw\n"
                  "53 22 8:2 / " + base + "/disk rw - xfs /dev/sda2 rw\n"
                  "54 22 0:42 / " + base + "/ram rw - tmpfs tmpfs rw\n"
                  "55 22 11:0 / " + base + "/cd ro - iso9660 /dev/sr0 ro\n");
        // The removable flag belongs to the whole disk while the mounts name partitions. The
        // folders sda/sda2 and sdb/sdb1 tie each partition to its disk, so /dev/sdb1 leads to the
        // flag 1 of sdb.
        writeFile(dir / "block/sda/removable", "0\n");
        std::filesystem::create_directories(dir / "block/sda/sda2");
        writeFile(dir / "block/sdb/removable", "1\n");
        std::filesystem::create_directories(dir / "block/sdb/sdb1");
        sources.mountInfo = dir / "mountinfo";
        sources.sysBlock = dir / "block";
    }

    std::vector<DriveInfo> list(const std::vector<Drive>& drives) {
        return UserDrives::list(DriveMap(drives), MountTable::load(sources));
    }

    VL::Test::TempDir dir;
    MountSources sources;
};

TEST_F(UserDrivesTest, EachDriveGetsTheTypeOfItsMountAndNetworkDrivesTheirUniversalName) {
    // The configured types mostly disagree with the mounts on purpose: E is configured fixed but
    // lies on CIFS, and J is configured removable but holds a CD, so a result copied from the
    // configuration would fail.
    const auto drives = list({
        {L'E', dir / "cifs", DriveType::Fixed, L"\\Device\\E"},
        {L'F', dir / "nfs", DriveType::Fixed, L"\\Device\\F"},
        {L'G', dir / "usb", DriveType::Fixed, L"\\Device\\G"},
        {L'H', dir / "disk", DriveType::Fixed, L"\\Device\\H"},
        {L'I', dir / "ram", DriveType::Fixed, L"\\Device\\I"},
        {L'J', dir / "cd", DriveType::Removable, L"\\Device\\J"},
        {L'K', dir / "cifs/sub", DriveType::Fixed, L"\\Device\\K"},
        {L'L', dir / "plain", DriveType::Remote, L"\\Device\\L"},     // configured remote, local folder
        {L'M', dir / "plain", DriveType::Removable, L"\\Device\\M"},  // configured removable
    });
    // The types are the Windows drive type numbers: 2 removable, 3 fixed, 4 remote, 5 CD, 6 RAM
    // disk. C: comes first although it was not passed in. K shows the path below the mount point
    // being added to the share's name.
    const std::vector<std::tuple<std::wstring, std::uint32_t, std::wstring>> expected = {
        {L"C:", 3, L""},
        {L"E:", 4, L"\\\\fileserver\\projects"},
        {L"F:", 4, L"\\\\nas\\export\\tools"},
        {L"G:", 2, L""},
        {L"H:", 3, L""},
        {L"I:", 6, L""},
        {L"J:", 5, L""},
        {L"K:", 4, L"\\\\fileserver\\projects\\sub"},
        {L"L:", 4, L""},
        {L"M:", 2, L""},
    };
    // The sizes must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(expected.size(), drives.size());
    for (std::size_t i = 0; i < drives.size(); ++i) {
        EXPECT_EQ(std::get<0>(expected[i]), drives[i].letter);
        EXPECT_EQ(std::get<1>(expected[i]), drives[i].driveType) << drives[i].letter;
        EXPECT_EQ(std::get<2>(expected[i]), drives[i].universalName) << drives[i].letter;
    }
}

TEST_F(UserDrivesTest, AnUnreadableMountTableLeavesDrivesAsConfigured) {
    sources.mountInfo = dir / "missing";
    const auto drives = list({{L'E', dir / "cifs", DriveType::Fixed, L"\\Device\\E"},
                              {L'F', dir / "nfs", DriveType::Remote, L"\\Device\\F"}});
    // C: takes index 0 here too, so E is at 1 and F at 2.
    ASSERT_EQ(3u, drives.size());
    // The same folder gave 4 when the table could be read; without it the configured fixed type
    // stands.
    EXPECT_EQ(3u, drives[1].driveType);
    EXPECT_EQ(4u, drives[2].driveType);
    // F stays remote, but with no mount entry there is no source to build a name from.
    EXPECT_EQ(L"", drives[2].universalName);
}

TEST_F(UserDrivesTest, TheEnvironmentChoosesTheSources) {
    VL::Test::ScopedEnv info("VL_MOUNTINFO_FILE", sources.mountInfo.c_str());
    VL::Test::ScopedEnv block("VL_SYS_BLOCK_DIR", sources.sysBlock.c_str());
    const auto chosen = MountSources::fromEnvironment();
    EXPECT_EQ(sources.mountInfo, chosen.mountInfo);
    EXPECT_EQ(sources.sysBlock, chosen.sysBlock);
    // A null value has to count as unset, so the path falls back to the kernel's table for this
    // process.
    VL::Test::ScopedEnv unset("VL_MOUNTINFO_FILE", nullptr);
    EXPECT_EQ("/proc/self/mountinfo", MountSources::fromEnvironment().mountInfo);
}

}  // namespace
